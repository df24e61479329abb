/*
 * Registers with the session's peer the handlers for PUBLISHED and for an ERROR that answers a
 * PUBLISH; both capture this, so the publisher must live as long as that peer dispatches messages.
 */
#include "publisher.h"

#include <stdexcept>

namespace vyr {
namespace wamp {

Publisher::Publisher(ClientSession* s) : session(s), logger(s->getLogger()), name(s->peer->getName()) {
    session->peer->registerHandler(PUBLISHED, [this](void* c, const Message& m) { onPublished(c, m); }, false);
    session->peer->registerErrorHandler(PUBLISH, [this](void* c, const Message& m) { onPublishError(c, m); });
}

void Publisher::onPublished(void*, const Message&) {
    throw std::runtime_error("Publisher::onPublished no implemented");
}

void Publisher::onPublishError(void*, const Message&) {
    throw std::runtime_error("Publisher::onPublishError no implemented");
}

}  // namespace wamp
}  // namespace vyr
