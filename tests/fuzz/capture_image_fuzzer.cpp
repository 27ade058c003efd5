// The capture-image library: a picture payload (a JPEG stream or a raw
// YUV picture) post-processed into JPEG, then given EXIF data from a frame
// result built from the input. The input: a mode byte, the picture size for
// the EXIF data, a mask of the result entries and their values, the payload.
#include <capture/CaptureImage.h>
#include <utils/Errors.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzInput.h"

namespace {

android::CameraMetadata frameResult(fuzz::FuzzInput& in) {
    android::CameraMetadata m;
    const uint16_t mask = in.take<uint16_t>();
    if (mask & 1) m.update(ANDROID_SENSOR_TIMESTAMP, std::vector<int64_t>{in.take<int64_t>()});
    if (mask & 2) m.update(ANDROID_SENSOR_EXPOSURE_TIME, std::vector<int64_t>{in.take<int64_t>()});
    if (mask & 4) m.update(ANDROID_SENSOR_SENSITIVITY, std::vector<int32_t>{in.take<int32_t>()});
    if (mask & 8) m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, std::vector<int32_t>{in.take<int32_t>()});
    if (mask & 16) {
        const camera_metadata_rational_t step{in.take<int32_t>(), in.take<int32_t>()};
        m.update(ANDROID_CONTROL_AE_COMPENSATION_STEP, &step, 1);
    }
    if (mask & 32) m.update(ANDROID_LENS_APERTURE, std::vector<float>{in.take<float>()});
    if (mask & 64) m.update(ANDROID_LENS_FOCAL_LENGTH, std::vector<float>{in.take<float>()});
    if (mask & 128) m.update(ANDROID_CONTROL_AWB_MODE, std::vector<uint8_t>{in.byte()});
    if (mask & 256) m.update(ANDROID_JPEG_ORIENTATION, std::vector<int32_t>{in.take<int32_t>()});
    // An entry of the wrong shape: empty, or a vendor tag with many elements.
    if (mask & 512) m.update(ANDROID_SENSOR_TIMESTAMP, static_cast<const int64_t*>(nullptr), 0);
    if (mask & 1024) m.update(0x80060000u, std::vector<int64_t>(in.byte(), 7));
    return m;
}

// An end-of-image marker after the start (padding may follow it).
bool hasEndOfImage(const std::string& s) { return s.find("\xFF\xD9", 2) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const int width = static_cast<int16_t>(in.take<uint16_t>());
    const int height = static_cast<int16_t>(in.take<uint16_t>());
    android::CameraMetadata result = frameResult(in);
    std::vector<uint8_t> payload = in.rest();

    std::string jpeg(payload.begin(), payload.end());
    if (mode & 1) {
        qmmf::BufferDescriptor buffer{};
        buffer.data = payload.empty() ? nullptr : payload.data();
        buffer.size = static_cast<uint32_t>(payload.size());
        buffer.capacity = buffer.size;
        int returned = 0;
        std::ostringstream out;
        const int status = PostProcessImages(
            0, buffer, qmmf::recorder::MetaData{}, [&](uint32_t, qmmf::BufferDescriptor) { ++returned; }, &out);
        FUZZ_CHECK(returned == 1);
        if (status != android::OK) {
            FUZZ_CHECK(out.str().empty() || status == android::UNKNOWN_ERROR);
            return 0;
        }
        jpeg = out.str();
        // What is passed on is a whole JPEG stream.
        FUZZ_CHECK(jpeg.size() >= 4 && jpeg.compare(0, 3, "\xFF\xD8\xFF") == 0);
        FUZZ_CHECK(hasEndOfImage(jpeg));
    }

    std::istringstream exifIn(jpeg);
    std::ostringstream exifOut;
    const int status = AddExifInfoToJpegStream(&exifIn, result, width, height, &exifOut);
    const bool sizeOk = width > 0 && height > 0;
    if (!sizeOk) FUZZ_CHECK(status == android::BAD_VALUE);
    // A picture the post-processing passed on always takes its EXIF data.
    if ((mode & 1) && sizeOk) FUZZ_CHECK(status == android::OK);
    if (status == android::OK) {
        const std::string& o = exifOut.str();
        FUZZ_CHECK(o.size() > 12 && o.compare(0, 4, "\xFF\xD8\xFF\xE1") == 0);
        FUZZ_CHECK(o.compare(6, 6, std::string("Exif\0\0", 6)) == 0);
        FUZZ_CHECK(hasEndOfImage(o));
    } else {
        FUZZ_CHECK(exifOut.str().empty());
    }
    return 0;
}
