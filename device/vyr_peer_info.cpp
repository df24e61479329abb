/*
 * Packs a peer record as a msgpack array; the header's count must match the fields written, and
 * their order that of fields().
 */
#include "vyr_peer_info.h"

namespace vyr {

void pack(wamp::PackBuffer& pb, const VyrPeerInfo& info) {
    wamp::packArrayHeader(pb, 7);
    wamp::packFields(pb, info.tag, info.name, info.note, info.location, info.url, info.realm, info.flag);
}

}  // namespace vyr
