#pragma once

// A record of the peer-info shape (int32, five strings, bool) for the typed layer.

#include <cstdint>
#include <string>
#include <tuple>

#include "wamp/msgpack.h"

namespace vyr::test {

struct PeerRecord {
    int32_t tag = 0;
    std::string name;
    std::string note;
    std::string location;
    std::string url;
    std::string realm;
    bool flag = false;

    auto fields() { return std::tie(tag, name, note, location, url, realm, flag); }
    bool operator==(const PeerRecord& o) const {
        return std::tie(tag, name, note, location, url, realm, flag) ==
               std::tie(o.tag, o.name, o.note, o.location, o.url, o.realm, o.flag);
    }
};

inline void pack(wamp::PackBuffer& pb, const PeerRecord& r) {
    wamp::packArrayHeader(pb, 7);
    wamp::packFields(pb, r.tag, r.name, r.note, r.location, r.url, r.realm, r.flag);
}

inline PeerRecord sampleRecord() { return {2, "leap_frame_0", "", "lab", "ws://127.0.0.1:6666/ws", "leap_frame_0.realm", false}; }

}  // namespace vyr::test
