/*
 * Computes HMAC-SHA-256 over a challenge and returns it as Base64, using its own hash and encoder.
 * A Sha256 object takes bytes through update, which compresses full 64-byte blocks at once and
 * keeps the remainder; digest pads a copy of that remainder, so more data may follow it. An object
 * needs init before it can start on a second message. wampcra_signature makes an inner and an
 * outer pass this way, and base64_encode turns the final 32 bytes into text.
 */
#include "wamp/wampcra.h"

#include <cstring>

namespace vyr {
namespace wamp {

namespace {

// One constant per round of transform, in round order; a single changed digit would make the
// digests disagree with any other SHA-256.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

const std::string kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// n must be 1 to 31, since with 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The calls here use 2 to 25.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void putBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void putBigEndian64(uint8_t* p, uint64_t v) {
    putBigEndian32(p, static_cast<uint32_t>(v >> 32));
    putBigEndian32(p + 4, static_cast<uint32_t>(v));
}

// A character that is no hex digit counts as 0. 'b' gives 98 - 97 + 10 = 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

void Sha256::init() {
    total = 0;
    buffered = 0;
    std::memset(block, 0, sizeof block);
    std::memcpy(h, kInitial, sizeof h);
}

void Sha256::transform(const uint8_t* chunk) {
    uint32_t w[64];
    // Building the words by shifts gives the same values on hosts of either byte order. The casts
    // come before the shifts because a byte of 0x80 or more, promoted to int, would overflow when
    // shifted by 24.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(chunk[4 * i]) << 24) | (uint32_t(chunk[4 * i + 1]) << 16) |
               (uint32_t(chunk[4 * i + 2]) << 8) | uint32_t(chunk[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order from k back to a matters: each variable is copied before it is overwritten. t1
        // and t2 were computed from the old values.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

void Sha256::update(const void* data, size_t size) {
    if (size == 0) return;  // data may then be null
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A started block is filled first. With 60 bytes waiting and 10 arriving, 4 complete the
    // block, it is compressed, and the other 6 wait in its place. With 3 arriving, 63 wait and
    // nothing is compressed.
    if (buffered > 0) {
        size_t take = 64 - buffered;
        if (take > size) take = size;
        std::memcpy(block + buffered, p, take);
        buffered += take;
        p += take;
        size -= take;
        if (buffered < 64) return;
        transform(block);
        total += 64;
        buffered = 0;
    }
    for (; size >= 64; p += 64, size -= 64) {
        transform(p);
        total += 64;
    }
    // No bytes are waiting at this point, so the remainder goes to the start of the block.
    if (size > 0) std::memcpy(block, p, size);
    buffered = size;
}

void Sha256::digest(uint8_t* out) {
    // transform works on h in place, so the padding blocks would spoil it for a later update
    // unless the old values were put back.
    uint32_t saved[8];
    std::memcpy(saved, h, sizeof saved);

    uint8_t last[128] = {};
    std::memcpy(last, block, buffered);
    last[buffered] = 0x80;
    // The padding takes one 0x80 byte and eight length bytes: 55 + 9 = 64 still fits one block,
    // while 56 would need 65. For "abc", one block is enough and its last eight bytes hold the
    // length 24, in bits.
    size_t blocks = buffered <= 55 ? 1 : 2;
    putBigEndian64(last + 64 * blocks - 8, (total + buffered) * 8);
    for (size_t i = 0; i < blocks; ++i) transform(last + 64 * i);

    for (int i = 0; i < 8; ++i) putBigEndian32(out + 4 * i, h[i]);
    std::memcpy(h, saved, sizeof saved);
}

std::string Sha256::hexdigest() {
    static const char kHex[] = "0123456789abcdef";
    uint8_t d[32];
    digest(d);
    std::string text(64, '0');
    for (int i = 0; i < 32; ++i) {
        text[2 * i] = kHex[d[i] >> 4];
        text[2 * i + 1] = kHex[d[i] & 0x0f];
    }
    return text;
}

std::string base64_encode(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t group = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        text += kBase64Alphabet[(group >> 18) & 0x3f];
        text += kBase64Alphabet[(group >> 12) & 0x3f];
        text += kBase64Alphabet[(group >> 6) & 0x3f];
        text += kBase64Alphabet[group & 0x3f];
    }
    // One byte left over gives two characters and "==", two bytes give three and "=". The single
    // byte 0x4d becomes 0x4d0000, whose top six-bit groups are 19 and 16, hence "TQ==".
    size_t rest = size - i;
    if (rest > 0) {
        uint32_t group = uint32_t(p[i]) << 16;
        if (rest == 2) group |= uint32_t(p[i + 1]) << 8;
        text += kBase64Alphabet[(group >> 18) & 0x3f];
        text += kBase64Alphabet[(group >> 12) & 0x3f];
        text += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
        text += '=';
    }
    return text;
}

std::string wampcra_signature(const std::string& challenge, const std::string& secret) {
    uint8_t key[64] = {};
    // The key must fill exactly one hash block. A secret over 64 bytes is replaced by its 32-byte
    // digest, one of up to 64 is used as it is, and zeros fill what remains.
    if (secret.size() > sizeof key) {
        Sha256 keyHash;
        keyHash.update(secret.data(), secret.size());
        keyHash.digest(key);
    } else {
        std::memcpy(key, secret.data(), secret.size());
    }

    uint8_t pad[64];
    uint8_t inner[32];
    for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x36;
    Sha256 hash;
    hash.update(pad, sizeof pad);
    hash.update(challenge.data(), challenge.size());
    hash.digest(inner);

    for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x5c;
    // digest leaves the hash running, so without this reset the outer pass would go on from the
    // inner pass's bytes.
    hash.init();
    hash.update(pad, sizeof pad);
    hash.update(inner, sizeof inner);

    // Back from the hex text to the 32 digest bytes.
    std::string hex = hash.hexdigest();
    uint8_t mac[32];
    for (int i = 0; i < 32; ++i) mac[i] = static_cast<uint8_t>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
    return base64_encode(mac, sizeof mac);
}

}  // namespace wamp
}  // namespace vyr
