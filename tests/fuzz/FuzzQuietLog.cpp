// Every fuzz target: the platform log is dropped (it would slow the runs
// down and bury the finding), unless FUZZ_LOG is set in the environment.
#include <log/log.h>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("FUZZ_LOG") == nullptr) android::log::setSink([](int, const std::string&) {});
    return 0;
}
