#pragma once
// The errors of the OSC API: a code of the reference, its HTTP status and a
// message saying what was wrong.
#include <nlohmann/json.hpp>

#include <string>

namespace vrserver {

enum class OscErrorCode {
    kUnknownCommand,
    kMissingParameter,
    kInvalidParameterName,
    kInvalidParameterValue,
    kCameraInExclusiveUse,
    kDisabledCommand,
    kCorruptedFile,
    kServiceUnavailable,
    kUnexpected,
};

struct OscError {
    OscErrorCode code;
    std::string message;
};

const char* codeName(OscErrorCode code);
int httpStatusOf(OscErrorCode code);
// The status of a code by its name (503 for a name not of the list).
int httpStatusOfName(const std::string& name);
// {"code": ..., "message": ...}
nlohmann::json errorJson(const OscError& error);

}  // namespace vrserver
