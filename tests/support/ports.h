#pragma once

#include <netinet/in.h>

namespace vyr {
namespace test {

// The address 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// A TCP port that was free on 127.0.0.1 and on the IPv6 wildcard when asked, and that no
// other test process on this machine gets from freePort() while this process lives: ports
// are picked at random below the range that the system hands out by itself (for outgoing
// connections and port 0), and each is claimed with a lock file under /tmp that this
// process holds until it ends.
int freePort();

// Waits until no other test process on this machine holds `port` (a fixed port, such as a
// program's default), then holds it until this process ends. False after the timeout.
bool holdPort(int port, int timeoutMs = 120000);

}  // namespace test
}  // namespace vyr
