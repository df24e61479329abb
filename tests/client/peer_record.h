#pragma once

// The device's peer record (int32, five strings, bool) as a sample for the typed layer.

#include <tuple>

#include "vyr_peer_info.h"

namespace vyr {

// Field-by-field equality, for comparing what the typed layer delivers.
inline bool operator==(const VyrPeerInfo& a, const VyrPeerInfo& b) {
    return std::tie(a.tag, a.name, a.note, a.location, a.url, a.realm, a.flag) ==
           std::tie(b.tag, b.name, b.note, b.location, b.url, b.realm, b.flag);
}

namespace test {

using PeerRecord = VyrPeerInfo;

inline PeerRecord sampleRecord() { return {2, "leap_frame_0", "", "lab", "ws://127.0.0.1:6666/ws", "leap_frame_0.realm", false}; }

}  // namespace test
}  // namespace vyr
