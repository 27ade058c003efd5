/*
 * Answers the camera's HTTP API: a request body is parsed and checked, handed to the state machine
 * or the media folder, and the result becomes a status code with a JSON body. handle picks the
 * endpoint and execute the command; each command checks its parameters before it acts. Commands
 * finish within their request, except takePicture, which answers with an id; the camera's callback
 * later completes the record under that id, and status reads it. Failures go through one helper,
 * so the HTTP status always follows from the error code.
 */
#include "server/CommandModel.h"

#include "server/Base64.h"

#include <algorithm>
#include <initializer_list>

namespace vrserver {

using nlohmann::json;

namespace {

// Shared by fileUrl, which builds the addresses clients get, and nameOfFileUrl, which takes them
// apart again; the two must agree.
const char* kFilesPath = "/files/";

// The last field is false for every JSON answer; execute sets it to true for the live preview
// alone.
OscAnswer answerOf(const json& body) { return {200, body, false}; }

// An empty `name` leaves the key out, for requests that are no command or whose command name could
// not be read.
OscAnswer failed(const std::string& name, const OscError& error) {
    json body = {{"state", "error"}, {"error", errorJson(error)}};
    if (!name.empty()) body["name"] = name;
    return {httpStatusOf(error.code), body, false};
}

// Without results the key is left out rather than sent as null.
OscAnswer doneWith(const std::string& name, json results = nullptr) {
    json body = {{"name", name}, {"state", "done"}};
    if (!results.is_null()) body["results"] = std::move(results);
    return answerOf(body);
}

// Parameters other than `allowed` are refused.
bool onlyParams(const json& params, std::initializer_list<const char*> allowed, OscError* error) {
    // Stops at the first unknown key and names it. An empty `allowed` refuses any key. Callers
    // make sure that they pass an object, since key() throws on an array's iterator. Requests
    // themselves are checked this way too, not only their parameters.
    for (auto it = params.begin(); it != params.end(); ++it) {
        const bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return it.key() == a; });
        if (!ok) {
            *error = {OscErrorCode::kInvalidParameterName, "unknown parameter \"" + it.key() + "\""};
            return false;
        }
    }
    return true;
}

// Goes by how the number was written: 5 is whole, while 5.0 is parsed as floating point and is
// refused, as is "5".
bool isWhole(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// A whole number parameter of at least `min`; absent when `required` is false.
bool wholeParam(const json& params, const char* key, bool required, int64_t min, int64_t* out, OscError* error) {
    // An optional parameter sent as null counts as absent, and `out` keeps the caller's default. A
    // required one sent as null gets past this test and is refused below as no whole number.
    if (!params.contains(key) || (!required && params[key].is_null())) {
        if (!required) return true;
        *error = {OscErrorCode::kMissingParameter, std::string("parameter ") + key + " is missing"};
        return false;
    }
    const json& v = params[key];
    // The limit is inclusive: with a `min` of 1, a 1 passes and a 0 is refused.
    if (!isWhole(v) || (v.is_number_integer() && v.get<int64_t>() < min)) {
        *error = {OscErrorCode::kInvalidParameterValue,
                  std::string("parameter ") + key + " must be a whole number of at least " + std::to_string(min)};
        return false;
    }
    *out = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                   : v.get<int64_t>();
    return true;
}

std::string fileUrl(const std::string& baseUrl, const std::string& name) { return baseUrl + kFilesPath + name; }

}  // namespace

// The port is read from mInfo and not from `info`, which has been moved from by then. This needs
// mInfo to be declared before mHttpPort, as members are initialized in the order of their
// declaration.
CommandModel::CommandModel(CameraStateMachine& camera, MediaFolder& media, ModelConfig info)
    : mCamera(camera), mMedia(media), mInfo(std::move(info)), mHttpPort(mInfo.httpPort), mStarted(std::chrono::steady_clock::now()) {}

// Info and state are answered before the body is looked at, so whatever is sent with them is
// ignored. The other endpoints need a JSON object; a broken body is reported even when the
// endpoint is unknown too.
OscAnswer CommandModel::handle(const std::string& endpoint, const std::string& body, const std::string& baseUrl) {
    if (endpoint == "/osc/info") return info(baseUrl);
    if (endpoint == "/osc/state") return state(baseUrl);
    json request;
    std::string why;
    if (!parseJsonBody(body, mLimits, &request, &why)) {
        return failed("", {OscErrorCode::kInvalidParameterValue, why});
    }
    if (!request.is_object()) return failed("", {OscErrorCode::kInvalidParameterValue, "the body must be a JSON object"});
    if (endpoint == "/osc/checkForUpdates") return checkForUpdates(request);
    if (endpoint == "/osc/commands/execute") return execute(request, baseUrl);
    if (endpoint == "/osc/commands/status") return status(request);
    return failed("", {OscErrorCode::kUnknownCommand, "no endpoint " + endpoint});
}

OscAnswer CommandModel::info(const std::string& baseUrl) const {
    // Measured on the steady clock, so setting the system's time does not make the uptime jump.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - mStarted);
    return answerOf({{"manufacturer", "vrcamera"},
                     {"model", "vrcamera 360 (simulated device)"},
                     {"serialNumber", mInfo.serialNumber},
                     {"firmwareVersion", VRCAMERA_VERSION},
                     {"supportUrl", baseUrl + "/"},
                     {"gps", false},
                     {"gyro", true},
                     {"uptime", uptime.count()},
                     {"api",
                      {"/osc/info", "/osc/state", "/osc/checkForUpdates", "/osc/commands/execute",
                       "/osc/commands/status"}},
                     {"endpoints", {{"httpPort", mHttpPort.load()}, {"httpUpdatesPort", mHttpPort.load()}}},
                     {"apiLevel", {2}}});
}

// The fingerprint and all values come from one snapshot. A client can hand that fingerprint to
// checkForUpdates and miss no change made since.
OscAnswer CommandModel::state(const std::string& baseUrl) {
    const StateSnapshot s = mCamera.snapshot();
    json state = {{"batteryLevel", 1.0},
                  {"storageUri", baseUrl + kFilesPath},
                  {"_captureStatus", s.captureStatus},
                  {"_recordedSeconds", s.recordedSeconds},
                  {"_remainingSpace", s.remainingSpace},
                  {"_remainingVideoSeconds", s.remainingVideoSeconds},
                  {"_previewViewers", s.previewViewers}};
    // This key and the next are left out when there is nothing to tell, so clients must not expect
    // them.
    if (s.lastError) state["_lastError"] = errorJson(*s.lastError);
    if (!s.latestFile.empty()) state["_latestFileUrl"] = fileUrl(baseUrl, s.latestFile);
    return answerOf({{"fingerprint", s.fingerprint}, {"state", state}});
}

// Holds the request open until the state differs from the client's fingerprint or the wait is
// over. Only the new fingerprint is sent, and the client fetches the state itself. Without
// waitTimeout the wait is 0 and the answer comes at once.
OscAnswer CommandModel::checkForUpdates(const json& request) {
    OscError error;
    if (!onlyParams(request, {"stateFingerprint", "waitTimeout"}, &error)) return failed("", error);
    if (!request.contains("stateFingerprint")) {
        return failed("", {OscErrorCode::kMissingParameter, "parameter stateFingerprint is missing"});
    }
    if (!request["stateFingerprint"].is_string()) {
        return failed("", {OscErrorCode::kInvalidParameterValue, "parameter stateFingerprint must be a string"});
    }
    std::chrono::milliseconds wait{0};
    if (request.contains("waitTimeout")) {
        const json& w = request["waitTimeout"];
        // A waitTimeout of null is refused here, as it is no number.
        if (!w.is_number() || w.get<double>() < 0) {
            return failed("", {OscErrorCode::kInvalidParameterValue, "parameter waitTimeout must be seconds (0 to 60)"});
        }
        // Seconds to milliseconds, fractions included: 2.5 becomes 2500, unless maxWait is less.
        // The limit is applied while the value is still a double, because converting a huge one
        // such as 1e300 to an integer would be undefined.
        const double ms = std::min(w.get<double>() * 1000, static_cast<double>(mInfo.maxWait.count()));
        wait = std::chrono::milliseconds(static_cast<int64_t>(ms));
    }
    const StateSnapshot s = mCamera.waitForChange(request["stateFingerprint"].get<std::string>(), wait);
    return answerOf({{"stateFingerprint", s.fingerprint}, {"throttleTimeout", kThrottleSeconds}});
}

// The name is checked first, so that every later failure can carry it. Missing parameters and null
// ones both count as an empty object, and the commands can rely on being given an object.
OscAnswer CommandModel::execute(const json& request, const std::string& baseUrl) {
    if (!request.contains("name")) return failed("", {OscErrorCode::kMissingParameter, "parameter name is missing"});
    if (!request["name"].is_string()) {
        return failed("", {OscErrorCode::kInvalidParameterValue, "parameter name must be a string"});
    }
    const std::string name = request["name"].get<std::string>();
    OscError error;
    if (!onlyParams(request, {"name", "parameters"}, &error)) return failed(name, error);
    json params = request.value("parameters", json::object());
    if (params.is_null()) params = json::object();
    if (!params.is_object()) {
        return failed(name, {OscErrorCode::kInvalidParameterValue, "parameters must be an object"});
    }
    // Also covers the commands that the state machine would not refuse, such as listFiles. It
    // checks again under its own lock for those that use the camera, as a shutdown may begin after
    // this line.
    if (mCamera.stopping()) return failed(name, {OscErrorCode::kServiceUnavailable, "the camera server is stopping"});
    if (name == "camera.takePicture") return takePicture(params, baseUrl);
    if (name == "camera.startCapture") return startCapture(params);
    if (name == "camera.stopCapture") return stopCapture(params, baseUrl);
    if (name == "camera.getLivePreview") {
        if (!onlyParams(params, {}, &error)) return failed(name, error);
        // No JSON here: the flag tells the caller to serve the live preview in place of a body.
        return {200, json(), true};
    }
    if (name == "camera.listFiles") return listFiles(params, baseUrl);
    if (name == "camera.delete") return deleteFiles(params);
    if (name == "camera.setOptions") return setOptions(params);
    if (name == "camera.getOptions") return getOptions(params);
    if (name == "camera.reset") return reset(params);
    return failed(name, {OscErrorCode::kUnknownCommand, "unknown command \"" + name + "\""});
}

// Gives back the stored answer of an earlier command. This is how a client learns what became of a
// picture.
OscAnswer CommandModel::status(const json& request) {
    if (!request.contains("id")) return failed("", {OscErrorCode::kMissingParameter, "parameter id is missing"});
    if (!request["id"].is_string()) {
        return failed("", {OscErrorCode::kInvalidParameterValue, "parameter id must be a string"});
    }
    const auto answer = mRecords.find(request["id"].get<std::string>());
    if (!answer) {
        return failed("", {OscErrorCode::kInvalidParameterValue, "no command with id " + request["id"].get<std::string>()});
    }
    // A stored error is sent with the HTTP status of its code, the same as if the command had
    // failed at once. An error without a code counts as "unexpected".
    if (answer->value("state", "") == "error") {
        return {httpStatusOfName((*answer)["error"].value("code", "unexpected")), *answer, false};
    }
    return answerOf(*answer);
}

// The one command that outlives its request. Its record goes from "inProgress" to "done" or
// "error".
OscAnswer CommandModel::takePicture(const json& params, const std::string& baseUrl) {
    const char* name = "camera.takePicture";
    OscError error;
    if (!onlyParams(params, {}, &error)) return failed(name, error);
    // Added before the camera is asked, because the callback needs the id and may run before
    // mCamera.takePicture returns.
    const std::string id = mRecords.add({{"name", name}, {"state", "inProgress"}, {"progress", {{"completion", 0}}}});
    // The callback runs later, mostly on another thread, so it holds copies of `id` and `baseUrl`;
    // `name` points to a literal, which stays valid. It also holds `this`, so this object has to
    // outlive a picture being made. `error` is used only during the call.
    const bool started = mCamera.takePicture(
        [this, id, baseUrl, name](const std::string& file, const std::optional<OscError>& err) {
            if (err) {
                mRecords.update(id, failed(name, *err).body);
            } else {
                mRecords.update(id, doneWith(name, {{"fileUrl", fileUrl(baseUrl, file)}}).body);
            }
        },
        &error);
    // A refused picture never reaches the callback, so the record is closed here. The client gets
    // the error directly and is given no id to ask for.
    if (!started) {
        mRecords.update(id, failed(name, error).body);
        return failed(name, error);
    }
    return answerOf({{"name", name}, {"state", "inProgress"}, {"id", id}, {"progress", {{"completion", 0}}}});
}

// Answers once the camera has accepted the start, so no record is needed. The recording then runs
// until stopCapture or a write error ends it.
OscAnswer CommandModel::startCapture(const json& params) {
    const char* name = "camera.startCapture";
    OscError error;
    if (!onlyParams(params, {}, &error)) return failed(name, error);
    if (!mCamera.startRecording(&error)) return failed(name, error);
    return doneWith(name);
}

// May take a few seconds right after a start, as the state machine waits for the first frame. If
// that stop fails, only the error is sent, though the file may exist and can be found through
// listFiles.
OscAnswer CommandModel::stopCapture(const json& params, const std::string& baseUrl) {
    const char* name = "camera.stopCapture";
    OscError error;
    if (!onlyParams(params, {}, &error)) return failed(name, error);
    std::string file;
    RecordingCounters c;
    if (!mCamera.stopRecording(&file, &c, &error)) return failed(name, error);
    // The inner braces make fileUrls a list of one, since the API wants a list even for a single
    // file.
    return doneWith(name, {{"fileUrls", {fileUrl(baseUrl, file)}},
                           {"_frames",
                            {{"delivered", c.delivered}, {"written", c.written}, {"skippedByCamera", c.skipped},
                             {"refused", c.refused}, {"afterStop", c.afterStop}}}});
}

OscAnswer CommandModel::listFiles(const json& params, const std::string& baseUrl) {
    const char* name = "camera.listFiles";
    OscError error;
    if (!onlyParams(params, {"fileType", "startPosition", "entryCount", "maxThumbSize"}, &error)) return failed(name, error);
    if (!params.contains("fileType")) return failed(name, {OscErrorCode::kMissingParameter, "parameter fileType is missing"});
    const json& type = params["fileType"];
    if (!type.is_string() || (type != "all" && type != "image" && type != "video")) {
        return failed(name, {OscErrorCode::kInvalidParameterValue, "parameter fileType must be \"all\", \"image\" or \"video\""});
    }
    // These are the values of absent parameters: the list starts at its first entry, and a `thumb`
    // of 0 means that no thumbnails are wanted.
    int64_t start = 0, count = 0, thumb = 0;
    if (!wholeParam(params, "entryCount", true, 0, &count, &error) ||
        !wholeParam(params, "startPosition", false, 0, &start, &error) ||
        !wholeParam(params, "maxThumbSize", false, 1, &thumb, &error))
        return failed(name, error);
    // Sizes and counts that are too large are cut to the limit, not refused. The number of entries
    // has a limit of its own when thumbnails are asked for, as each is embedded in the answer.
    thumb = std::min<int64_t>(thumb, kMaxThumbSize);
    count = std::min<int64_t>(count, thumb > 0 ? kMaxEntriesWithThumbnails : kMaxEntries);
    std::optional<MediaType> only;
    if (type == "image") only = MediaType::kImage;
    if (type == "video") only = MediaType::kVideo;
    const std::vector<MediaEntry> all = mMedia.list(only);
    json entries = json::array();
    // One zone for the whole list, the one in force now and not at each file's time. A file
    // written in winter and listed in summer shows the summer offset, with its hour shifted to
    // match, so it is still the same moment.
    const int zone = localZoneMinutes(static_cast<int64_t>(std::time(nullptr)));
    // With 4 files, startPosition 2 and entryCount 3, this gives the files at 2 and 3 and then
    // ends. A start past the end gives an empty list and no error; an entryCount of 0 gives just
    // the total.
    for (int64_t i = start; i < static_cast<int64_t>(all.size()) && static_cast<int64_t>(entries.size()) < count; ++i) {
        const MediaEntry& e = all[static_cast<size_t>(i)];
        json entry = {{"name", e.name},
                      {"fileUrl", fileUrl(baseUrl, e.name)},
                      {"size", e.size},
                      {"dateTimeZone", formatDateTimeZone(e.mtimeSec, zone)},
                      {"width", e.width},
                      {"height", e.height},
                      {"isProcessed", e.processed},
                      {"previewUrl", baseUrl + "/thumbs/" + e.name + "?size=" + std::to_string(kPreviewThumbSize)}};
        std::vector<uint8_t> jpeg;
        // A thumbnail that cannot be made only leaves out its key; the entry is still listed.
        if (thumb > 0 && e.processed && mMedia.thumbnail(e.name, static_cast<int>(thumb), &jpeg)) {
            entry["thumbnail"] = base64(jpeg);
        }
        entries.push_back(std::move(entry));
    }
    // totalEntries counts all files of the requested type, not those in this answer, so a client
    // knows when it has read everything.
    return doneWith(name, {{"entries", entries}, {"totalEntries", all.size()}});
}

// Collects the names first and deletes them in a second pass, so one bad entry in the list refuses
// the whole request with nothing deleted.
OscAnswer CommandModel::deleteFiles(const json& params) {
    const char* name = "camera.delete";
    OscError error;
    if (!onlyParams(params, {"fileUrls"}, &error)) return failed(name, error);
    if (!params.contains("fileUrls")) return failed(name, {OscErrorCode::kMissingParameter, "parameter fileUrls is missing"});
    const json& urls = params["fileUrls"];
    if (!urls.is_array() || urls.empty()) {
        return failed(name, {OscErrorCode::kInvalidParameterValue, "parameter fileUrls must be a list of fileUrls"});
    }
    // Every file is checked before any is deleted.
    std::vector<std::string> names;
    for (const json& u : urls) {
        if (!u.is_string()) {
            return failed(name, {OscErrorCode::kInvalidParameterValue, "parameter fileUrls must hold strings"});
        }
        const std::string url = u.get<std::string>();
        // These words stand for groups of files and may be mixed with addresses in one list. In an
        // empty folder they add nothing, and the command still succeeds.
        if (url == "all" || url == "image" || url == "video") {
            std::optional<MediaType> only;
            if (url == "image") only = MediaType::kImage;
            if (url == "video") only = MediaType::kVideo;
            for (const MediaEntry& e : mMedia.list(only)) {
                // Files that are not processed yet are passed over, while one named by its address
                // is kept and left for the camera to judge.
                if (e.processed) names.push_back(e.name);
            }
            continue;
        }
        const std::string file = nameOfFileUrl(url);
        if (file.empty() || !mMedia.find(file)) {
            return failed(name, {OscErrorCode::kInvalidParameterValue, "no file at " + url});
        }
        names.push_back(file);
    }
    // A file can be named twice, for instance by "all" and by its own address. Its second deletion
    // would fail with "no file", so duplicates go; unique drops only neighbours, hence the sort.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& file : names) {
        // Can still fail after the check, for a file that is being written or was removed in the
        // meantime. The files before it in sorted order are deleted by then.
        if (!mCamera.deleteFile(file, &error)) return failed(name, error);
    }
    return doneWith(name);
}

// Only the shape is checked here. Names and values are judged by the options table, under the
// camera's lock, and one bad option leaves all of them unchanged.
OscAnswer CommandModel::setOptions(const json& params) {
    const char* name = "camera.setOptions";
    OscError error;
    if (!onlyParams(params, {"options"}, &error)) return failed(name, error);
    if (!params.contains("options")) return failed(name, {OscErrorCode::kMissingParameter, "parameter options is missing"});
    if (!params["options"].is_object()) {
        return failed(name, {OscErrorCode::kInvalidParameterValue, "parameter options must be an object"});
    }
    if (!mCamera.setOptions(params["options"], &error)) return failed(name, error);
    return doneWith(name);
}

// One unknown name fails the whole request. An empty list gives an empty object, and a name given
// twice appears once, as the key is the same.
OscAnswer CommandModel::getOptions(const json& params) {
    const char* name = "camera.getOptions";
    OscError error;
    if (!onlyParams(params, {"optionNames"}, &error)) return failed(name, error);
    if (!params.contains("optionNames")) {
        return failed(name, {OscErrorCode::kMissingParameter, "parameter optionNames is missing"});
    }
    const json& names = params["optionNames"];
    if (!names.is_array()) {
        return failed(name, {OscErrorCode::kInvalidParameterValue, "parameter optionNames must be a list of names"});
    }
    json options = json::object();
    for (const json& n : names) {
        if (!n.is_string()) {
            return failed(name, {OscErrorCode::kInvalidParameterValue, "parameter optionNames must hold strings"});
        }
        // Checked first because getOption has no way to report an error.
        if (!CameraOptions::known(n.get<std::string>())) {
            return failed(name, {OscErrorCode::kInvalidParameterName, "unknown option \"" + n.get<std::string>() + "\""});
        }
        // Each option is read under a lock of its own, so a setOptions that comes in between can
        // show in the later ones only.
        options[n.get<std::string>()] = mCamera.getOption(n.get<std::string>());
    }
    return doneWith(name, {{"options", options}});
}

OscAnswer CommandModel::reset(const json& params) {
    const char* name = "camera.reset";
    OscError error;
    if (!onlyParams(params, {}, &error)) return failed(name, error);
    // Refused while a recording runs; the state machine's error is passed on as it is.
    if (!mCamera.resetOptions(&error)) return failed(name, error);
    return doneWith(name);
}

// Takes a full address or a bare path, and gives an empty string for anything that names no media
// file. The host is not compared, so an address still works when the server is reached by another
// name.
std::string CommandModel::nameOfFileUrl(const std::string& url) {
    std::string path = url;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        if (slash == std::string::npos) return std::string();
        path = path.substr(slash);
    }
    const std::string prefix = kFilesPath;
    // A path shorter than the prefix compares as different, so it needs no length check.
    if (path.compare(0, prefix.size(), prefix) != 0) return std::string();
    const std::string name = path.substr(prefix.size());
    // The rest must be a name whose media type can be told; an empty result makes deleteFiles
    // refuse the request.
    if (!MediaFolder::typeOfName(name)) return std::string();
    return name;
}

}  // namespace vrserver
