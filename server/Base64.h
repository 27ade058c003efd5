#pragma once
// Base64 (RFC 4648, with padding) of bytes, for thumbnails inside JSON.
#include <cstdint>
#include <string>
#include <vector>

namespace vrserver {

std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace vrserver
