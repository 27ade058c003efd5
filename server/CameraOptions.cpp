/*
 * Holds the camera's options as one table of named getters and setters and carries changes to the
 * device. A change takes two steps: merge checks a JSON object against a copy of the current
 * values and hands back the result, then apply sends the differences to the device and makes that
 * result current. Getters combine the stored values with a context of storage space and shooting
 * state. Setters touch only the copy, so a refused request changes nothing.
 */
#include "server/CameraOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <tuple>

namespace vrserver {
namespace {

using nlohmann::json;

// Pairs the word used in JSON with a number; for white balance and anti-banding that number is
// what the device receives.
struct Choice {
    const char* word;
    uint8_t value;
};

const std::vector<Choice> kWhiteBalance = {
    {"auto", 1}, {"incandescent", 2}, {"fluorescent", 3}, {"daylight", 5}, {"cloudy-daylight", 6}};
const std::vector<Choice> kAntiBanding = {{"off", 0}, {"50Hz", 1}, {"60Hz", 2}, {"auto", 3}};
const std::vector<Choice> kRecordingModes = {{"plain", 0}, {"fov", 1}, {"ppd", 2}};
const std::vector<Choice> kProjections = {{"equirectangular", 1}, {"none", 0}};
const std::vector<Choice> kCaptureModes = {{"image", 0}, {"video", 1}};
// OSC's ISO numbers and the camera's ISO modes.
const std::map<int, uint8_t> kIsoModes = {{0, 0}, {100, 2}, {200, 3}, {400, 4}, {800, 5}, {1600, 6}};
// 0 is automatic; manual times run from 100 us to one frame at 30 fps.
const std::vector<double> kShutterSpeeds = {0,     0.0001, 0.000125, 0.00025, 0.0005,     0.001,
                                            0.002, 0.004,  0.008,    0.01,    1.0 / 60, 0.02, 1.0 / 30};
// Used when manual exposure is asked for without a time. It is computed exactly like the entry in
// kShutterSpeeds, so the value reported back is one of the supported ones.
constexpr double kDefaultManualShutter = 1.0 / 60;
constexpr int kMaxEvSixths = 12;  // +-2 EV

// A pair that is accepted only as a whole: a width from one entry with the height of another is
// refused. The entries below are all twice as wide as they are high.
struct Size {
    int width, height;
};
const std::vector<Size> kStillSizes = {{6032, 3016}, {3840, 1920}, {1920, 960}};
const std::vector<Size> kVideoSizes = {{3840, 1920}, {2880, 1440}, {1920, 960}, {1280, 640}};
const std::vector<Size> kPreviewSizes = {{1024, 512}, {640, 320}, {1920, 960}};
constexpr int kFramerate = 30;

// Compares exactly, including case, and returns a pointer into the list, or null for an unknown
// word.
const Choice* findChoice(const std::vector<Choice>& choices, const std::string& word) {
    for (const Choice& c : choices) {
        if (word == c.word) return &c;
    }
    return nullptr;
}

// An unknown word gives 0, which is also a real value in some lists. setWord lets only listed
// words into the options, so check a word there before relying on this.
uint8_t choiceValue(const std::vector<Choice>& choices, const std::string& word) {
    const Choice* c = findChoice(choices, word);
    return c ? c->value : 0;
}

json words(const std::vector<Choice>& choices) {
    json a = json::array();
    for (const Choice& c : choices) a.push_back(c.word);
    return a;
}

// Turns sixths of a stop into EV with two decimals, so 1 becomes 0.17 and 2 becomes 0.33. The
// setter of exposureCompensation has to accept these rounded numbers again.
double evOf(int sixths) { return std::round(sixths / 6.0 * 100) / 100; }

// On failure the field keeps its value and `why` gets the end of a sentence; merge puts "option"
// and the name in front of it. The other setters word their reasons the same way.
bool setWord(const json& v, const std::vector<Choice>& choices, std::string* field, std::string* why) {
    if (!v.is_string() || !findChoice(choices, v.get<std::string>())) {
        *why = "must be one of " + words(choices).dump();
        return false;
    }
    *field = v.get<std::string>();
    return true;
}

// The device interface can only enable these features, so going from true to false is refused.
// Sending false while the feature is off, or true while it is on, is accepted and changes nothing.
bool setBool(const json& v, bool current, bool* field, std::string* why) {
    if (!v.is_boolean()) {
        *why = "must be true or false";
        return false;
    }
    if (current && !v.get<bool>()) {
        *why = "cannot be switched off once on (the camera keeps it until it restarts)";
        return false;
    }
    *field = v.get<bool>();
    return true;
}

// Looks at how the number is stored in the JSON, so 100 passes but 100.0 is a float and does not.
bool isWhole(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// {"type", "width", "height"} of one of `sizes` (and framerate 30 where allowed).
bool readFormat(const json& v, const char* type, const std::vector<Size>& sizes, bool framerateAllowed,
                bool framerateRequired, int* width, int* height, std::string* why) {
    auto sizeList = [&] {
        std::string s;
        for (const Size& z : sizes) s += (s.empty() ? "" : ", ") + std::to_string(z.width) + "x" + std::to_string(z.height);
        return s;
    };
    if (!v.is_object()) {
        *why = "must be an object";
        return false;
    }
    // Unknown members are refused rather than skipped, so a misspelt name is reported. With a null
    // `type`, as for previewFormat, even "type" counts as unknown.
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const bool typeKey = type != nullptr && k == "type";
        if (k != "width" && k != "height" && !typeKey && !(framerateAllowed && k == "framerate")) {
            *why = "has an unknown member \"" + k + "\"";
            return false;
        }
    }
    // Presence is tested before v["width"] is read because the const operator[] of the JSON
    // library must not be used with a missing key.
    if (!v.contains("width") || !v.contains("height") || !isWhole(v["width"]) || !isWhole(v["height"])) {
        *why = "needs whole numbers width and height";
        return false;
    }
    // A preview must name its framerate; for a video it may be left out. Either way the only value
    // taken is kFramerate, so it is checked but not handed back to the caller.
    if (framerateRequired && !v.contains("framerate")) {
        *why = "needs a framerate";
        return false;
    }
    if (v.contains("framerate") && (!isWhole(v["framerate"]) || v["framerate"].get<int64_t>() != kFramerate)) {
        *why = "takes framerate 30 only";
        return false;
    }
    // The comparison is done in 64 bits, so a huge number cannot be narrowed into one that happens
    // to match a listed size. The outputs are written only on a match.
    const int64_t w = v["width"].get<int64_t>(), h = v["height"].get<int64_t>();
    for (const Size& z : sizes) {
        if (z.width == w && z.height == h) {
            *width = z.width;
            *height = z.height;
            return true;
        }
    }
    *why = "takes the sizes " + sizeList();
    return false;
}

json formatJson(const char* type, int w, int h) { return {{"type", type}, {"width", w}, {"height", h}}; }

// Splits a local time with its zone into UTC seconds and minutes east of UTC. Both outputs stay
// untouched on failure.
bool parseDateTimeZone(const std::string& s, int64_t* unixSec, int* zoneMinutes) {
    int Y, M, D, h, m, sec, zh, zm;
    char sign;
    // %n stores how many characters were consumed and does not count among the nine conversions.
    // Comparing it with the length refuses trailing text, and the length of 25 refuses shortened
    // fields.
    int used = 0;
    if (std::sscanf(s.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%c%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &sign, &zh, &zm, &used) !=
            9 ||
        used != static_cast<int>(s.size()) || s.size() != 25 || (sign != '+' && sign != '-'))
        return false;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (Y < 1970 || Y > 2999 || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60 || zh > 14 ||
        zm > 59 || h < 0 || m < 0 || sec < 0 || zh < 0 || zm < 0)
        return false;
    struct tm t {};
    t.tm_year = Y - 1900;
    t.tm_mon = M - 1;
    t.tm_mday = D;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = sec;
    // The sign applies to hours and minutes together: "-01:30" is -90. The zone is then subtracted
    // to reach UTC, so 12:00:00+02:00 gives zone 120 and 10:00:00 UTC.
    const int zone = (sign == '-' ? -1 : 1) * (zh * 60 + zm);
    *unixSec = static_cast<int64_t>(timegm(&t)) - zone * 60;
    *zoneMinutes = zone;
    return true;
}

// Until a client sets a zone, the system's zone at the given moment is used, so the answer can
// change with daylight saving time.
int zoneOf(const OptionValues& v, int64_t now) { return v.zoneSet ? v.zoneMinutes : localZoneMinutes(now); }

// One row of the option table. `get` builds the JSON answer from values and context; `set` checks
// a JSON value and writes it into the draft it is given, or returns false with a reason.
struct OptionDef {
    const char* name;
    // merge refuses to set such an option during a recording, and _fixedWhileRecording lists it
    // for clients. Both follow this flag, so a new row needs nothing more.
    bool fixedWhileRecording;
    std::function<json(const OptionValues&, const OptionContext&)> get;
    // Null for a read-only option.
    std::function<bool(const json&, OptionValues&, std::string*)> set;
};

// Built once, on the first call, and never changed after that, so pointers to its rows stay valid.
// The order of the rows is the order in which names() lists them.
const std::vector<OptionDef>& table() {
    static const std::vector<OptionDef> t = {
        {"captureMode", true, [](const OptionValues& v, const OptionContext&) { return json(v.captureMode); },
         [](const json& j, OptionValues& v, std::string* why) { return setWord(j, kCaptureModes, &v.captureMode, why); }},
        {"captureModeSupport", false, [](const OptionValues&, const OptionContext&) { return words(kCaptureModes); },
         nullptr},
        {"captureStatus", false,
         [](const OptionValues&, const OptionContext& c) { return json(c.shooting ? "shooting" : "idle"); }, nullptr},
        {"exposureProgram", false, [](const OptionValues& v, const OptionContext&) { return json(v.exposureProgram); },
         [](const json& j, OptionValues& v, std::string* why) {
             // isWhole has to come first: get<int64_t>() throws on a value that is not a number,
             // such as a string.
             if (!isWhole(j) || (j.get<int64_t>() != 1 && j.get<int64_t>() != 2)) {
                 *why = "must be 1 (manual) or 2 (normal)";
                 return false;
             }
             v.exposureProgram = static_cast<int>(j.get<int64_t>());
             return true;
         }},
        {"exposureProgramSupport", false, [](const OptionValues&, const OptionContext&) { return json::array({1, 2}); },
         nullptr},
        {"iso", false, [](const OptionValues& v, const OptionContext&) { return json(v.iso); },
         [](const json& j, OptionValues& v, std::string* why) {
             // The clamp comes before the narrowing to int: 4294967396 would otherwise wrap to 100
             // and pass as a valid ISO. Now it becomes 100000, which is no key of the map, and
             // negative numbers become -1.
             if (!isWhole(j) || !kIsoModes.count(static_cast<int>(std::clamp<int64_t>(j.get<int64_t>(), -1, 100000)))) {
                 *why = "must be one of [0,100,200,400,800,1600] (0: automatic)";
                 return false;
             }
             v.iso = static_cast<int>(j.get<int64_t>());
             return true;
         }},
        {"isoSupport", false,
         [](const OptionValues&, const OptionContext&) {
             json a = json::array();
             for (const auto& kv : kIsoModes) a.push_back(kv.first);
             return a;
         },
         nullptr},
        {"shutterSpeed", false, [](const OptionValues& v, const OptionContext&) { return json(v.shutterSpeed); },
         [](const json& j, OptionValues& v, std::string* why) {
             if (j.is_number()) {
                 const double s = j.get<double>();
                 for (double known : kShutterSpeeds) {
                     // Clients send rounded decimals, so a tenth of a percent is allowed: 0.01667
                     // matches 1/60. The small constant leaves some room around 0, where the
                     // relative part vanishes. The table's own value is stored, which keeps later
                     // comparisons exact.
                     if (std::fabs(s - known) <= known * 1e-3 + 1e-9) {
                         v.shutterSpeed = known;
                         return true;
                     }
                 }
             }
             *why = "must be a value of shutterSpeedSupport (seconds; 0: automatic)";
             return false;
         }},
        {"shutterSpeedSupport", false,
         [](const OptionValues&, const OptionContext&) { return json(kShutterSpeeds); }, nullptr},
        {"exposureCompensation", false, [](const OptionValues& v, const OptionContext&) { return json(evOf(v.evSixths)); },
         [](const json& j, OptionValues& v, std::string* why) {
             if (j.is_number()) {
                 const double sixths = j.get<double>() * 6;
                 const double whole = std::round(sixths);
                 // Accepts the two-decimal values that evOf reports: 0.17 * 6 is 1.02, close
                 // enough to 1. A value between steps fails, as 0.2 * 6 is 1.2, and so does
                 // anything beyond 12 sixths.
                 if (std::fabs(sixths - whole) <= 0.05 && std::fabs(whole) <= kMaxEvSixths) {
                     v.evSixths = static_cast<int>(whole);
                     return true;
                 }
             }
             *why = "must be -2..2 EV in steps of 1/6 (a value of exposureCompensationSupport)";
             return false;
         }},
        {"exposureCompensationSupport", false,
         [](const OptionValues&, const OptionContext&) {
             json a = json::array();
             // Gives 25 values, from -2 to 2 EV, through the same rounding as the getter.
             for (int k = -kMaxEvSixths; k <= kMaxEvSixths; ++k) a.push_back(evOf(k));
             return a;
         },
         nullptr},
        {"whiteBalance", false, [](const OptionValues& v, const OptionContext&) { return json(v.whiteBalance); },
         [](const json& j, OptionValues& v, std::string* why) { return setWord(j, kWhiteBalance, &v.whiteBalance, why); }},
        {"whiteBalanceSupport", false, [](const OptionValues&, const OptionContext&) { return words(kWhiteBalance); },
         nullptr},
        {"fileFormat", true,
         [](const OptionValues& v, const OptionContext&) {
             // The answer follows the capture mode, while the setter below follows the "type" it
             // is sent. An mp4 size can therefore be set in image mode; it is stored, but the
             // getter shows it only once captureMode is "video".
             return v.captureMode == "video" ? formatJson("mp4", v.videoWidth, v.videoHeight)
                                             : formatJson("jpeg", v.stillWidth, v.stillHeight);
         },
         [](const json& j, OptionValues& v, std::string* why) {
             // A missing or non-string type becomes an empty string, which falls through to the
             // error below instead of throwing.
             const std::string type = j.is_object() && j.contains("type") && j["type"].is_string()
                                          ? j["type"].get<std::string>()
                                          : std::string();
             if (type == "jpeg") return readFormat(j, "type", kStillSizes, false, false, &v.stillWidth, &v.stillHeight, why);
             if (type == "mp4") return readFormat(j, "type", kVideoSizes, true, false, &v.videoWidth, &v.videoHeight, why);
             *why = "needs type \"jpeg\" or \"mp4\"";
             return false;
         }},
        {"fileFormatSupport", false,
         [](const OptionValues&, const OptionContext&) {
             json a = json::array();
             for (const Size& z : kStillSizes) a.push_back(formatJson("jpeg", z.width, z.height));
             for (const Size& z : kVideoSizes) a.push_back(formatJson("mp4", z.width, z.height));
             return a;
         },
         nullptr},
        {"previewFormat", true,
         [](const OptionValues& v, const OptionContext&) {
             return json{{"width", v.previewWidth}, {"height", v.previewHeight}, {"framerate", v.previewFramerate}};
         },
         [](const json& j, OptionValues& v, std::string* why) {
             return readFormat(j, nullptr, kPreviewSizes, true, true, &v.previewWidth, &v.previewHeight, why);
         }},
        {"previewFormatSupport", false,
         [](const OptionValues&, const OptionContext&) {
             json a = json::array();
             for (const Size& z : kPreviewSizes)
                 a.push_back({{"width", z.width}, {"height", z.height}, {"framerate", kFramerate}});
             return a;
         },
         nullptr},
        {"remainingSpace", false, [](const OptionValues&, const OptionContext& c) { return json(c.freeBytes); }, nullptr},
        {"totalSpace", false, [](const OptionValues&, const OptionContext& c) { return json(c.totalBytes); }, nullptr},
        {"remainingPictures", false,
         [](const OptionValues& v, const OptionContext& c) { return json(c.freeBytes / CameraOptions::pictureBytes(v)); },
         nullptr},
        {"remainingVideoSeconds", false,
         [](const OptionValues&, const OptionContext& c) {
             // Free bytes are turned into bits before dividing by the bit rate, which gives whole
             // seconds rounded down.
             return json(c.freeBytes * 8 / CameraOptions::kVideoBitsPerSecond);
         },
         nullptr},
        {"dateTimeZone", false,
         [](const OptionValues& v, const OptionContext&) {
             // The system clock is never set; a client's time exists only as an offset added here.
             const int64_t now = static_cast<int64_t>(std::time(nullptr)) + v.clockOffsetSec;
             return json(formatDateTimeZone(now, zoneOf(v, now)));
         },
         [](const json& j, OptionValues& v, std::string* why) {
             int64_t t = 0;
             int zone = 0;
             if (!j.is_string() || !parseDateTimeZone(j.get<std::string>(), &t, &zone)) {
                 *why = "must read \"YYYY:MM:DD HH:MM:SS+HH:MM\"";
                 return false;
             }
             // Storing the difference instead of the time keeps the reported clock running. If the
             // system reads 1000 and the client sends 1600, the offset is 600, and 30 seconds
             // later the getter reports 1630.
             v.clockOffsetSec = t - static_cast<int64_t>(std::time(nullptr));
             v.zoneMinutes = zone;
             v.zoneSet = true;
             return true;
         }},
        {"_antiBanding", false, [](const OptionValues& v, const OptionContext&) { return json(v.antiBanding); },
         [](const json& j, OptionValues& v, std::string* why) { return setWord(j, kAntiBanding, &v.antiBanding, why); }},
        {"_antiBandingSupport", false, [](const OptionValues&, const OptionContext&) { return words(kAntiBanding); },
         nullptr},
        {"_faceDetection", false, [](const OptionValues& v, const OptionContext&) { return json(v.faceDetection); },
         [](const json& j, OptionValues& v, std::string* why) { return setBool(j, v.faceDetection, &v.faceDetection, why); }},
        {"_stabilization", false, [](const OptionValues& v, const OptionContext&) { return json(v.stabilization); },
         [](const json& j, OptionValues& v, std::string* why) { return setBool(j, v.stabilization, &v.stabilization, why); }},
        {"_noiseReduction", false, [](const OptionValues& v, const OptionContext&) { return json(v.noiseReduction); },
         [](const json& j, OptionValues& v, std::string* why) {
             // The current value is passed as a copy and the field as a pointer, so the check
             // against switching off sees the value from before the write.
             return setBool(j, v.noiseReduction, &v.noiseReduction, why);
         }},
        {"_recordingMode", true, [](const OptionValues& v, const OptionContext&) { return json(v.recordingMode); },
         [](const json& j, OptionValues& v, std::string* why) {
             return setWord(j, kRecordingModes, &v.recordingMode, why);
         }},
        {"_recordingModeSupport", false,
         [](const OptionValues&, const OptionContext&) { return words(kRecordingModes); }, nullptr},
        {"_projection", true, [](const OptionValues& v, const OptionContext&) { return json(v.projection); },
         [](const json& j, OptionValues& v, std::string* why) { return setWord(j, kProjections, &v.projection, why); }},
        {"_projectionSupport", false, [](const OptionValues&, const OptionContext&) { return words(kProjections); },
         nullptr},
        // The names of the options above that a recording keeps as they are.
        {"_fixedWhileRecording", false,
         [](const OptionValues&, const OptionContext&) {
             json names = json::array();
             // Calling table() here works because the lambda runs only when the option is read,
             // after the table is complete. Calling it while the table is being built would
             // re-enter the initialization of its static variable.
             for (const OptionDef& d : table()) {
                 if (d.fixedWhileRecording) names.push_back(d.name);
             }
             return names;
         },
         nullptr},
    };
    return t;
}

const OptionDef* findDef(const std::string& name) {
    for (const OptionDef& d : table()) {
        if (name == d.name) return &d;
    }
    return nullptr;
}

}  // namespace

// Compares through tuples of references, so no strings are copied. A field that is not in the tie
// has no effect on equality, so a new field of OptionValues has to be added to it.
bool OptionValues::operator==(const OptionValues& o) const {
    auto fields = [](const OptionValues& v) {
        return std::tie(v.captureMode, v.exposureProgram, v.iso, v.shutterSpeed, v.evSixths, v.whiteBalance,
                        v.stillWidth, v.stillHeight, v.videoWidth, v.videoHeight, v.previewWidth, v.previewHeight,
                        v.previewFramerate, v.antiBanding, v.faceDetection, v.stabilization, v.noiseReduction,
                        v.recordingMode, v.projection, v.clockOffsetSec, v.zoneMinutes, v.zoneSet);
    };
    return fields(*this) == fields(o);
}

// Any word other than "plain" and "ppd" gives kFov, so a new recording mode needs its own line
// here as well as an entry in kRecordingModes.
RecordingMode recordingModeOf(const OptionValues& v) {
    if (v.recordingMode == "plain") return RecordingMode::kPlain;
    if (v.recordingMode == "ppd") return RecordingMode::kPpd;
    return RecordingMode::kFov;
}

const std::vector<std::string>& CameraOptions::names() {
    static const std::vector<std::string> n = [] {
        std::vector<std::string> out;
        for (const OptionDef& d : table()) out.push_back(d.name);
        return out;
    }();
    return n;
}

bool CameraOptions::known(const std::string& name) { return findDef(name) != nullptr; }

// An unknown name gives JSON null; use known() to tell it apart.
json CameraOptions::get(const std::string& name, const OptionContext& context) const {
    const OptionDef* d = findDef(name);
    return d ? d->get(mValues, context) : json();
}

// Works on a copy and writes *next only at the end, so after a failure both the caller's values
// and the current ones are unchanged. It stops at the first bad option. The JSON object iterates
// its keys in sorted order, so that is the first by name, not by position in the request.
bool CameraOptions::merge(const json& options, const OptionContext& context, OptionValues* next, OscError* error) const {
    OptionValues v = mValues;
    for (auto it = options.begin(); it != options.end(); ++it) {
        const OptionDef* d = findDef(it.key());
        if (!d) {
            *error = {OscErrorCode::kInvalidParameterName, "unknown option \"" + it.key() + "\""};
            return false;
        }
        if (!d->set) {
            *error = {OscErrorCode::kInvalidParameterValue, "option " + it.key() + " cannot be set: it is read-only"};
            return false;
        }
        // The flag is tested before the value, so during a recording even sending the current
        // value again is refused.
        if (d->fixedWhileRecording && context.recording) {
            *error = {OscErrorCode::kDisabledCommand, "option " + it.key() + " cannot change while recording"};
            return false;
        }
        std::string why;
        if (!d->set(it.value(), v, &why)) {
            *error = {OscErrorCode::kInvalidParameterValue, "option " + it.key() + " " + why};
            return false;
        }
    }
    // Manual exposure is a shutter speed; automatic has none.
    const bool program = options.contains("exposureProgram"), shutter = options.contains("shutterSpeed");
    // Both sides ask "is it automatic?", so they must agree when both options are sent: program 2
    // with 0.01 is refused, and so is program 1 with 0. The check has to wait until the loop has
    // read both.
    if (program && shutter && (v.exposureProgram == 2) != (v.shutterSpeed == 0)) {
        *error = {OscErrorCode::kInvalidParameterValue,
                  "options exposureProgram and shutterSpeed disagree: program 2 takes shutterSpeed 0, program 1 a "
                  "manual time"};
        return false;
    }
    // With only a shutter speed sent, the program follows it: 0.01 selects 1 and 0 selects 2.
    if (shutter && !program) v.exposureProgram = v.shutterSpeed > 0 ? 1 : 2;
    if (program && !shutter) {
        if (v.exposureProgram == 2) v.shutterSpeed = 0;
        // Switching to manual keeps a time that is already set; only the automatic 0 is replaced,
        // here by 1/60.
        if (v.exposureProgram == 1 && v.shutterSpeed == 0) v.shutterSpeed = kDefaultManualShutter;
    }
    *next = v;
    return true;
}

// Sends the differences between `next` and the current values, or all the plain settings when
// `everything` is true. Pass values that came from merge, since nothing is checked here. Capture
// mode, video and preview sizes, recording mode and clock are only stored; the device takes sizes
// and mode as arguments when a preview or recording starts.
void CameraOptions::apply(const OptionValues& next, CameraDevice& device, bool everything) {
    const OptionValues& cur = mValues;
    if (everything || next.whiteBalance != cur.whiteBalance)
        device.setWhiteBalance(choiceValue(kWhiteBalance, next.whiteBalance));
    // at() throws for an ISO that is not in the map; the setter of "iso" admits only its keys.
    if (everything || next.iso != cur.iso) device.setIsoMode(kIsoModes.at(next.iso));
    // Seconds become nanoseconds with rounding, so 1/60 is sent as 16666667. An automatic shutter
    // is 0 and stays 0, which the device takes as automatic exposure.
    if (everything || next.shutterSpeed != cur.shutterSpeed)
        device.setExposureTimeNs(std::llround(next.shutterSpeed * 1e9));
    if (everything || next.evSixths != cur.evSixths) device.setExposureSteps(next.evSixths);
    if (everything || next.antiBanding != cur.antiBanding)
        device.setAntiBanding(choiceValue(kAntiBanding, next.antiBanding));
    // These three are sent only on the step from off to on, whatever `everything` says, as the
    // device has no call to switch them off.
    if (next.faceDetection && !cur.faceDetection) device.enableFaceDetection();
    if (next.stabilization && !cur.stabilization) device.enableStabilization();
    if (next.noiseReduction && !cur.noiseReduction) device.enableNoiseReduction();
    if (everything || next.stillWidth != cur.stillWidth || next.stillHeight != cur.stillHeight)
        device.setStillSize(next.stillWidth, next.stillHeight);
    if (everything || next.projection != cur.projection) device.setProjection(next.projection == "equirectangular");
    // This must stay last: `cur` refers to mValues, so assigning earlier would make every
    // comparison above find no difference.
    mValues = next;
}

// The cast makes the multiplication 64-bit. A 6032x3016 picture counts as 4548128 bytes. The
// minimum of 1 keeps remainingPictures from dividing by zero.
uint64_t CameraOptions::pictureBytes(const OptionValues& v) {
    // About 2 bits a pixel at the camera's JPEG quality.
    return std::max<uint64_t>(1, static_cast<uint64_t>(v.stillWidth) * v.stillHeight / 4);
}

// The counterpart of parseDateTimeZone. The zone is added to the seconds first, so that gmtime_r,
// which knows only UTC, yields the local fields.
std::string formatDateTimeZone(int64_t unixSec, int zoneMinutes) {
    const time_t shifted = static_cast<time_t>(unixSec + zoneMinutes * 60);
    struct tm t {};
    gmtime_r(&shifted, &t);
    // The sign is printed separately from the absolute value; otherwise a zone of -30 would lose
    // it in the hours, as -30 / 60 is 0. This way it reads "-00:30".
    const int a = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    char out[96];
    std::snprintf(out, sizeof out, "%04d:%02d:%02d %02d:%02d:%02d%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, zoneMinutes < 0 ? '-' : '+', a / 60, a % 60);
    return out;
}

// tm_gmtoff is in seconds east of UTC and includes daylight saving at that moment, so 7200 becomes
// 120.
int localZoneMinutes(int64_t unixSec) {
    const time_t t = static_cast<time_t>(unixSec);
    struct tm local {};
    localtime_r(&t, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace vrserver
