/*
 * Prefixes fixed paths with a process-wide root, empty by default; one mutex guards it in setter
 * and reader alike.
 */
#include "DevicePaths.h"

#include <mutex>

namespace tovrel {
namespace camera {
namespace {
std::mutex gRootLock;
std::string gRoot;
}  // namespace

namespace paths {
std::string resolve(const std::string& fixedPath) {
    std::lock_guard<std::mutex> l(gRootLock);
    // Plain concatenation: root /tmp/t turns /sdcard/x into /tmp/t/sdcard/x.
    return gRoot.empty() ? fixedPath : gRoot + fixedPath;
}
}  // namespace paths

namespace testing {
void setDeviceRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> l(gRootLock);
    gRoot = root;
}
}  // namespace testing

}  // namespace camera
}  // namespace tovrel
