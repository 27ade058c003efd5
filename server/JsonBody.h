#pragma once
// Request bodies as JSON, within limits: nesting depth and string lengths
// are checked while parsing, so a hostile body costs no more than its size.
#include <nlohmann/json.hpp>

#include <string>

namespace vrserver {

struct JsonLimits {
    int maxDepth = 16;
    size_t maxStringLength = 4096;
    size_t maxElements = 4096;  // values in the whole document
};

// False (and why in `error`) for a body that is not one JSON value within
// the limits.
bool parseJsonBody(const std::string& body, const JsonLimits& limits, nlohmann::json* out, std::string* error);

}  // namespace vrserver
