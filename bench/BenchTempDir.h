#pragma once
// A folder of the benchmark's own under the system's temporary directory
// ($TMPDIR, else /tmp), removed with what it holds when the object goes
// (in the process that made it, not in a forked child).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class BenchTempDir {
public:
    explicit BenchTempDir(const std::string& name) {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) return;
        const std::string pattern = (base / (name + ".XXXXXX")).string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) mPath = buf.data();
    }
    ~BenchTempDir() {
        std::error_code ec;
        if (!mPath.empty() && ::getpid() == mOwner) std::filesystem::remove_all(mPath, ec);
    }
    BenchTempDir(const BenchTempDir&) = delete;
    BenchTempDir& operator=(const BenchTempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    pid_t mOwner = ::getpid();
};
