#pragma once

// The peer record that a device server offers through its "vyr.peerinfo.<session>" procedure.

#include <cstdint>
#include <string>
#include <tuple>

#include "wamp/msgpack.h"

namespace vyr {

struct VyrPeerInfo {
    int32_t tag = 0;
    std::string name;
    std::string note;
    std::string location;
    std::string url;
    std::string realm;
    bool flag = false;

    // The seven fields in wire order, for the record reader.
    auto fields() { return std::tie(tag, name, note, location, url, realm, flag); }
};

// Appends the record as an array of seven elements.
void pack(wamp::PackBuffer& pb, const VyrPeerInfo& info);

}  // namespace vyr
