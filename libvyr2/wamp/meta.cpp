// The meta procedures that every realm of a router answers.

#include <list>
#include <map>
#include <string>

#include "router.h"

namespace vyr {
namespace wamp {

// The two registration handlers read dealer.currentRealm when they run, not the `realm` they were
// registered under, so it must already name the realm being served when they are called.
void Router::registerMetaApi(const std::string& realm) {
    dealer.registerServerSideProcedure(
        realm, "wamp.registration.list", std::function<std::map<std::string, std::list<Id>>()>([this]() {
            // The "prefix" and "wildcard" lists are constant empties, so a caller finds all three
            // keys whatever is registered.
            return std::map<std::string, std::list<Id>>{
                {"exact", dealer.listRegistrations(dealer.currentRealm)}, {"prefix", {}}, {"wildcard", {}}};
        }));
    dealer.registerServerSideProcedure(
        realm, "wamp.registration.get",
        std::function<MessageAttributes(Id)>([this](Id id) { return dealer.getRegistration(dealer.currentRealm, id); }));
    dealer.registerServerSideProcedure(realm, "wamp.session.count", std::function<int()>([this]() {
                                           return static_cast<int>(serverSession.clients.size());
                                       }));
}

}  // namespace wamp
}  // namespace vyr
