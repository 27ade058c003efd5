// vrcam params: the camera's parameter dump, and where it went.
#include "Commands.h"
#include "Console.h"
#include "Controls.h"
#include "ExitCode.h"
#include "Session.h"

#include <sys/stat.h>

#include <memory>

namespace vrcam {
namespace {

// Where the library writes the dump; fixed on the device.
constexpr const char* kParamDumpFile = "/sdcard/qmmf/param.dump";

// Modification time in nanoseconds, -1 when there is no file.
long long modifiedNs(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

void addParamsCommand(CLI::App& app, CommandRun* run) {
    auto controls = std::make_shared<Controls>();
    CLI::App* cmd = app.add_subcommand(
        "params", std::string("dump the camera's parameters (after the controls given) to ") + kParamDumpFile);
    controls->add(cmd);
    cmd->callback([controls, run] {
        *run = [controls]() -> int {
            Session s;
            if (!s.open()) return kExitFailed;
            controls->apply(s.camera());
            const long long before = modifiedNs(kParamDumpFile);
            s.camera().getCapablities();
            const long long after = modifiedNs(kParamDumpFile);
            const bool closed = s.close();
            if (after < 0 || after == before) {
                fail("the parameter dump could not be written to %s (the library logs why; does the folder "
                     "exist?)", kParamDumpFile);
                return kExitFailed;
            }
            say("camera parameters dumped to %s", kParamDumpFile);
            return closed ? kExitDone : kExitFailed;
        };
    });
}

}  // namespace vrcam
