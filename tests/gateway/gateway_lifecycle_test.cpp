// vyr_gateway when a WAN connection cannot be set up.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace vyr::test {
namespace {

// A TCP connection to 127.0.0.1:port, completed by the kernel whether or not the listener
// accepts it; closed with the object.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
};

class GatewayLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    }
    std::unique_ptr<Process> local(const std::vector<Json>& steps = {}) {
        return autobahnClient(gateway.url(), "gw", steps);
    }

    GatewayProcess gateway;
};

// The gateway's descriptors are used up when the WAN router goes (local clients hold them,
// more wait in the listen backlog): its attempts fail while it is set up, and once the
// clients have left it joins again and serves a new local client.
TEST_F(GatewayLifecycleTest, RejoinsOnceDescriptorsAreFreed) {
    WanRouter wan;
    ASSERT_TRUE(wan.start()) << wan.output();
    gateway.start({"-s", wan.endpoint()});
    ASSERT_TRUE(gateway.running()) << gateway.output();
    ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();

    // Room for three more descriptors, taken by local clients; more clients wait in the
    // listen backlog.
    const int pid = gateway.process->pid();
    const int limit = descriptorCount(pid, 64) + 3;
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    Process prlimit("prlimit", {"--pid", std::to_string(pid), nofile});
    ASSERT_EQ(prlimit.waitExit(kWait), 0) << prlimit.output();
    std::vector<std::unique_ptr<Process>> clients;
    while (descriptorCount(pid, limit) < limit) {
        ASSERT_LT(clients.size(), 6u) << gateway.output();
        clients.push_back(local());
        ASSERT_NE(joined(*clients.back()), 0u) << clients.back()->output() << gateway.output();
    }
    std::vector<std::unique_ptr<RawConnection>> backlog;
    for (int i = 0; i < 8; ++i) {
        backlog.push_back(std::make_unique<RawConnection>(gateway.port));
        ASSERT_GE(backlog.back()->fd, 0);
    }

    wan.stop();
    ASSERT_TRUE(gateway.process->waitForOutput("ws connection error : error during ws context creation", kWait))
        << gateway.output();
    ASSERT_TRUE(wan.start()) << wan.output();
    // Back on its port, the WAN router cannot be reached while the descriptors are used up.
    const int failures = countOf(gateway.output(), "Websocket connection failed, retrying...");
    ASSERT_TRUE(waitCount(*gateway.process, "Websocket connection failed, retrying...", failures + 1))
        << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "connected to main router session="), 1) << gateway.output();

    clients.clear();
    backlog.clear();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();
    EXPECT_TRUE(gateway.process->waitForOutput("disconnected, 0 users", kWait)) << gateway.output();
    auto c = local({{{"op", "subscribe"}, {"topic", "t"}}, {{"op", "publish"}, {"topic", "t"}, {"args", {1}}}});
    EXPECT_TRUE(waitForJson(*c, {{"kind", "event"}, {"args", {1}}}, kWait)) << c->output() << gateway.output();
    EXPECT_LT(descriptorCount(pid, limit), limit);
    // Nothing went wrong that the sanitizer build would report.
    EXPECT_EQ(gateway.process->stderrText(), "");
}

}  // namespace
}  // namespace vyr::test
