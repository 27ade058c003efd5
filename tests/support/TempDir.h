#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#include <string>

namespace vrtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    // Creates `relative` (and its parents) inside the directory.
    std::string makeDir(const std::string& relative) const;

private:
    std::string mPath;
};

// Points the library's fixed device paths into a temporary directory for the
// life of the object and creates the device folders there.
class DeviceRoot {
public:
    DeviceRoot();
    ~DeviceRoot();
    const TempDir& dir() const { return mDir; }
    // The fixed path as redirected.
    std::string path(const std::string& fixedPath) const { return mDir.path() + fixedPath; }

private:
    TempDir mDir;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

struct CommandResult {
    int exitCode;
    std::string output;  // standard output and standard error together
};
// Runs a shell command and collects what it printed.
CommandResult runCommand(const std::string& command);

}  // namespace vrtest
