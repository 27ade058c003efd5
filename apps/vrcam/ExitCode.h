#pragma once
// The exit codes of vrcam, one meaning each.
namespace vrcam {

enum ExitCode : int {
    kExitDone = 0,          // everything asked for was done
    kExitFailed = 1,        // the camera, the device or a file failed
    kExitUsage = 2,         // the command line was wrong
    kExitInterrupted = 130  // Ctrl-C or SIGTERM; the files begun are still finished
};

// The lines --help and the README give for them.
constexpr const char* kExitCodeHelp =
    "exit codes: 0 done, 1 the camera or a file failed, 2 usage, 130 interrupted (the file is still finished)";

}  // namespace vrcam
