// The dewarp library's calibration reader: the input is the calibration
// file (after two size bytes and a mode byte), read through a memory file.
// Mode bit 0 repeats the content until the file is larger than a
// calibration file may be.
#include <dewarp/Dewarp.h>
#include <utils/Errors.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const int width = static_cast<int8_t>(in.byte()) * 64;
    const int height = static_cast<int8_t>(in.byte()) * 32;
    const bool oversize = in.flag();
    std::vector<uint8_t> file = in.rest();
    if (oversize) {
        if (file.empty()) file.push_back('\n');
        // Doubled, so that making the file costs little beside reading it.
        while (file.size() <= kDewrapMaxCalibrationBytes) {
            const std::vector<uint8_t> copy = file;
            file.insert(file.end(), copy.begin(), copy.end());
        }
    }

    const int fd = memfd_create("calibration", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(file.empty() || write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    const DewrapState before = DewrapGetState();
    const int status = DewrapInit(path.c_str(), width, height);
    const DewrapState after = DewrapGetState();
    if (width > 0 && height > 0 && !file.empty() && file.size() <= kDewrapMaxCalibrationBytes) {
        FUZZ_CHECK(status == android::OK);
        FUZZ_CHECK(after.initialized && after.width == width && after.height == height);
        FUZZ_CHECK(after.calibrationBytes == file.size() && after.calibrationPath == path);
        FUZZ_CHECK(DewrapDeinit() == android::OK);
    } else {
        // Refused: the earlier state stays.
        FUZZ_CHECK(status == android::BAD_VALUE);
        FUZZ_CHECK(after.initialized == before.initialized && after.width == before.width &&
                   after.calibrationBytes == before.calibrationBytes);
    }
    FUZZ_CHECK(!DewrapGetState().initialized);
    close(fd);
    return 0;
}
