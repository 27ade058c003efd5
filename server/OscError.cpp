/*
 * Maps each error code to its wire name and its HTTP status, and builds the JSON form of an error.
 * The name table also serves the way back from a name to a status, so the two lookups cannot
 * disagree.
 */
#include "server/OscError.h"

namespace vrserver {

const char* codeName(OscErrorCode code) {
    switch (code) {
        case OscErrorCode::kUnknownCommand: return "unknownCommand";
        case OscErrorCode::kMissingParameter: return "missingParameter";
        case OscErrorCode::kInvalidParameterName: return "invalidParameterName";
        case OscErrorCode::kInvalidParameterValue: return "invalidParameterValue";
        case OscErrorCode::kCameraInExclusiveUse: return "cameraInExclusiveUse";
        case OscErrorCode::kDisabledCommand: return "disabledCommand";
        case OscErrorCode::kCorruptedFile: return "corruptedFile";
        case OscErrorCode::kServiceUnavailable: return "serviceUnavailable";
        case OscErrorCode::kUnexpected: return "unexpected";
    }
    // Reached only for a value outside the enumerators. With no default case, the compiler can
    // warn when a new code is left out.
    return "unexpected";
}

int httpStatusOf(OscErrorCode code) {
    switch (code) {
        case OscErrorCode::kUnknownCommand:
        case OscErrorCode::kMissingParameter:
        case OscErrorCode::kInvalidParameterName:
        case OscErrorCode::kInvalidParameterValue:
        case OscErrorCode::kCameraInExclusiveUse:
            return 400;
        case OscErrorCode::kDisabledCommand:
        case OscErrorCode::kCorruptedFile:
            return 403;
        case OscErrorCode::kServiceUnavailable:
        case OscErrorCode::kUnexpected:
            return 503;
    }
    return 503;
}

int httpStatusOfName(const std::string& name) {
    // Walks the enum by value, so the codes must stay contiguous from 0 with kUnexpected last; one
    // added after it would not be found here. "disabledCommand" matches at 5 and gives 403.
    for (int c = 0; c <= static_cast<int>(OscErrorCode::kUnexpected); ++c) {
        const auto code = static_cast<OscErrorCode>(c);
        if (name == codeName(code)) return httpStatusOf(code);
    }
    return 503;
}

nlohmann::json errorJson(const OscError& error) {
    return {{"code", codeName(error.code)}, {"message", error.message}};
}

}  // namespace vrserver
