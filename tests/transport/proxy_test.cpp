// A client that goes through an HTTP proxy (tinyproxy, CONNECT) to a WsPeer server.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "support/process.h"
#include "transport/factory.h"
#include "transport/ws_peer.h"
#include "ws_test_util.h"

using namespace std::chrono_literals;
using vyr::test::LogCapture;
using vyr::test::Process;
using vyr::test::pumpUntil;
using vyr::test::TempDir;
namespace tr = vyr::transport;

namespace {

// Starts an echoing WsPeer server and a tinyproxy process for each test, then connects clients
// that the transport factory has given a proxy address. The fixture's connect waits until the
// client has left the connecting state, sends a message through if it got connected, and returns
// the state for the test to judge. One test finds the route in the proxy's own log, read with
// readFile; the other makes the proxy refuse or be absent and expects an error, not a direct
// connection.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        // Chosen before the configuration is written, because its ConnectPort line names this
        // port.
        backend = vyr::test::freePort();
        server = std::make_unique<tr::WsPeer>();
        server->bind("ws://127.0.0.1:" + std::to_string(backend) + "/ws");
        server->onRecv = [this](void* c, const uint8_t* d, size_t n) { server->sendTo(c, d, n); };

        proxyPort = vyr::test::freePort();
        otherPort = vyr::test::freePort();
        // Only the backend's port may be reached with CONNECT.
        dir.write("tinyproxy.conf", "Port " + std::to_string(proxyPort) +
                                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " +
                                        std::to_string(backend) + "\nLogFile \"" + dir.file("tinyproxy.log") +
                                        "\"\nLogLevel Info\nPidFile \"" + dir.file("tinyproxy.pid") +
                                        "\"\nMaxClients 10\nTimeout 60\n");
        // With -d tinyproxy stays in the foreground, so the Process object holds the proxy itself
        // and not a parent that exits at once.
        proxy = std::make_unique<Process>("tinyproxy", std::vector<std::string>{"-d", "-c", dir.file("tinyproxy.conf")});
        // Without this wait a client could come before the proxy listens, and its error would look
        // like a refusal.
        ASSERT_TRUE(proxy->waitForPort(proxyPort)) << proxy->output();
    }

    // Connects to ws://127.0.0.1:<port>/ws through `proxyAddress`; on success exchanges a message.
    int connect(const std::string& proxyAddress, int port) {
        auto factory = tr::get_ws_factory(tr::logger_name(), true, proxyAddress);
        std::unique_ptr<tr::NetworkPeer> client(factory(tr::client_mode, "ws://127.0.0.1:" + std::to_string(port) + "/ws"));
        std::vector<uint8_t> echoed;
        client->onRecv = [&](void*, const uint8_t* d, size_t n) { echoed.assign(d, d + n); };
        // Ends on success and on failure alike; both ends are pumped, since the handshake needs
        // the server's answer too.
        pumpUntil({server.get(), client.get()}, [&] { return client->getState() != tr::connecting; });
        int state = client->getState();
        if (state == tr::connected) {
            std::vector<uint8_t> m = vyr::test::pattern(50000, 3);
            client->send(m.data(), m.size());
            EXPECT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return echoed == m; }));
        }
        return state;
    }

    LogCapture log;
    // Declared before proxy, so it is destroyed after it: the configuration, log and pid file lie
    // in this directory.
    TempDir dir;
    int backend = 0, proxyPort = 0, otherPort = 0;
    std::unique_ptr<tr::WsPeer> server;
    std::unique_ptr<Process> proxy;
};

TEST_F(ProxyTest, ConnectsThroughTheProxy) {
    const std::string target = "127.0.0.1:" + std::to_string(backend);
    ASSERT_EQ(connect("127.0.0.1:" + std::to_string(proxyPort), backend), tr::connected) << log.dump();
    // The backend also listens for direct connections, so the connected state alone does not prove
    // the route; the proxy's log does.
    std::string proxyLog = readFile(dir.file("tinyproxy.log"));
    EXPECT_NE(proxyLog.find("CONNECT " + target), std::string::npos) << proxyLog;
    EXPECT_NE(proxyLog.find("Established connection to host \"127.0.0.1\""), std::string::npos) << proxyLog;
}

TEST_F(ProxyTest, NoRouteAroundTheProxy) {
    // The proxy refuses this port: the server listens there, but is not reached.
    tr::WsPeer other;
    // A real listener on the refused port: a client that went round the proxy would connect here
    // and set reached.
    other.bind("ws://127.0.0.1:" + std::to_string(otherPort) + "/ws");
    bool reached = false;
    other.onConnect = [&](void*) { reached = true; };
    auto factory = tr::get_ws_factory(tr::logger_name(), true, "127.0.0.1:" + std::to_string(proxyPort));
    std::unique_ptr<tr::NetworkPeer> client(factory(tr::client_mode, "ws://127.0.0.1:" + std::to_string(otherPort) + "/ws"));
    // The other server is pumped as well, so that a direct connection would be noticed.
    pumpUntil({&other, client.get()}, [&] { return client->getState() != tr::connecting; });
    EXPECT_EQ(client->getState(), tr::connection_error);
    EXPECT_FALSE(reached);

    // Nothing listens at the proxy address.
    EXPECT_EQ(connect("127.0.0.1:" + std::to_string(vyr::test::freePort()), backend), tr::connection_error);
}

}  // namespace
