#pragma once

// Calls into an interface through its method table, as callers built against the runtime's own
// interface declarations do.

namespace vyr {
namespace test {

// Calls the method in `slot` of the object's table.
template <typename R, typename... A>
R callSlot(void* object, int slot, A... args) {
    using Method = R (*)(void*, A...);
    return (*static_cast<Method**>(object))[slot](object, args...);
}

}  // namespace test
}  // namespace vyr
