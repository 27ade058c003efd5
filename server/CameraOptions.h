#pragma once
// The options table: each OSC option with its values and Support list, how a
// request's value is checked, and how it goes to the camera's controls.
#include "server/CameraDevice.h"
#include "server/OscError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vrserver {

struct OptionValues {
    std::string captureMode = "image";
    int exposureProgram = 2;   // 1 manual, 2 normal (automatic)
    int iso = 0;               // 0 automatic
    double shutterSpeed = 0;   // seconds; 0 automatic
    int evSixths = 0;          // exposure compensation in 1/6 stop
    std::string whiteBalance = "auto";
    int stillWidth = 6032, stillHeight = 3016;
    int videoWidth = 1920, videoHeight = 960;
    int previewWidth = 1024, previewHeight = 512, previewFramerate = 30;
    std::string antiBanding = "auto";
    bool faceDetection = false;
    bool stabilization = false;
    bool noiseReduction = false;
    std::string recordingMode = "fov";
    std::string projection = "equirectangular";
    int64_t clockOffsetSec = 0;  // dateTimeZone as set, against the system clock
    int zoneMinutes = 0;         // its zone east of UTC
    bool zoneSet = false;        // false: the system's zone

    bool operator==(const OptionValues& o) const;
    bool operator!=(const OptionValues& o) const { return !(*this == o); }
};

// What read-only options report at the moment.
struct OptionContext {
    bool recording = false;
    bool shooting = false;  // recording, or a picture being made
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
};

RecordingMode recordingModeOf(const OptionValues& v);

class CameraOptions {
public:
    static const std::vector<std::string>& names();
    static bool known(const std::string& name);

    const OptionValues& values() const { return mValues; }
    nlohmann::json get(const std::string& name, const OptionContext& context) const;

    // Checks every option of `options` (an object) against the table and the
    // moment; on success `next` holds the values with all of them set. On
    // failure nothing is changed and `error` says which option and why.
    bool merge(const nlohmann::json& options, const OptionContext& context, OptionValues* next, OscError* error) const;
    // Sends the controls whose values differ from the current ones (all of
    // them with `everything`), then makes `next` current.
    void apply(const OptionValues& next, CameraDevice& device, bool everything = false);

    // Recording figures that follow from the options.
    static constexpr uint64_t kVideoBitsPerSecond = 45000000 + 128000;  // the recording's video and audio
    static uint64_t pictureBytes(const OptionValues& v);

private:
    OptionValues mValues;
};

// "YYYY:MM:DD HH:MM:SS+HH:MM" of `unixSec` in a zone `zoneMinutes` east of UTC.
std::string formatDateTimeZone(int64_t unixSec, int zoneMinutes);
// The system's zone at `unixSec`, minutes east of UTC.
int localZoneMinutes(int64_t unixSec);

}  // namespace vrserver
