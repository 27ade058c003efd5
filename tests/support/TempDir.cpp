/*
 * Creates uniquely named scratch directories, redirects the device paths into one of them, and
 * offers small file and shell helpers. The redirection is process-wide state, so two DeviceRoot
 * objects alive together would replace each other's setting.
 */
#include "TempDir.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "DevicePaths.h"

namespace vrtest {

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/vrcamera-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    mPath = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(mPath, ec);
}

std::string TempDir::makeDir(const std::string& relative) const {
    const std::string p = mPath + "/" + relative;
    std::filesystem::create_directories(p);
    return p;
}

DeviceRoot::DeviceRoot() {
    mDir.makeDir("sdcard/qmmf");
    mDir.makeDir("sdcard/dump");
    mDir.makeDir("persist/parallax");
    tovrel::camera::testing::setDeviceRootForTesting(mDir.path());
}

// Runs before mDir is destroyed, so the redirection changes while the directory still exists.
DeviceRoot::~DeviceRoot() { tovrel::camera::testing::setDeviceRootForTesting(""); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

CommandResult runCommand(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) result.output.append(buf, n);
    const int status = pclose(pipe);
    // A command ending with "exit 3" gives 3; one without a normal exit gives -1, as does a failed
    // popen.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vrtest
