#pragma once
// The user allowed in with HTTP Digest authentication, from a file only its
// owner can read. One line: "user:password", or "user:realm:HA1" as the
// htdigest tool writes it (HA1 = MD5 of "user:realm:password" in hex, so that
// the password itself need not be on the disk); the realm must be kRealm.
#include <cstdint>
#include <string>
#include <vector>

namespace vrserver {

constexpr const char* kRealm = "vrcamera";

struct Credentials {
    std::string user;
    std::string password;      // empty when the file holds HA1
    std::vector<uint8_t> ha1;  // 16 bytes, or empty
};

// False (and why) when the file cannot be read, is not a regular file of
// this user, can be read or written by its group or others, or holds no
// such line.
bool readAuthFile(const std::string& path, Credentials* out, std::string* error);

}  // namespace vrserver
