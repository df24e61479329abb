#pragma once

// The ids of what each connection holds at a router (its subscriptions, registrations or
// calls), so that its departure touches only what it held.

#include <map>
#include <set>

#include "id.h"

namespace vyr {
namespace wamp {

class HeldIds {
public:
    void add(void* connection, Id id) { held[connection].insert(id); }

    void remove(void* connection, Id id) {
        auto it = held.find(connection);
        if (it == held.end()) return;
        it->second.erase(id);
        if (it->second.empty()) held.erase(it);
    }

    // Everything that the connection holds, forgotten here.
    std::set<Id> take(void* connection) {
        auto it = held.find(connection);
        if (it == held.end()) return {};
        std::set<Id> ids = std::move(it->second);
        held.erase(it);
        return ids;
    }

private:
    std::map<void*, std::set<Id>> held;
};

}  // namespace wamp
}  // namespace vyr
