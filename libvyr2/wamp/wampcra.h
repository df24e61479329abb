#pragma once

// WAMP-CRA: the signature a client sends in AUTHENTICATE, with its SHA-256 and Base64.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyr {
namespace wamp {

// Running state of one SHA-256 computation.
struct Sha256 {
    uint64_t total;       // bytes already compressed (a multiple of 64)
    uint64_t buffered;    // bytes waiting in `block`, 0 to 63 between calls
    uint8_t block[64];    // the incomplete block
    uint32_t h[8];        // chaining values

    Sha256() { init(); }

    void init();
    void update(const void* data, size_t size);
    // Writes the 32-byte digest of the bytes so far; the state is left unchanged.
    void digest(uint8_t* out);
    std::string hexdigest();
    // Compresses one 64-byte block into `h`.
    void transform(const uint8_t* chunk);
};

std::string base64_encode(const void* data, size_t size);

// Base64 of HMAC-SHA-256 over `challenge` keyed with `secret` (44 characters).
std::string wampcra_signature(const std::string& challenge, const std::string& secret);

}  // namespace wamp
}  // namespace vyr
