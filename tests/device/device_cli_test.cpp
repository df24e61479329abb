// Common command line of the device servers and the local address lookup.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "device_server.h"
#include "local_ip.h"

namespace {

// Parses `args` (without the program name) into a fresh template named "dev" on port 6671.
struct Parsed {
    vyr::VyrDeviceServerTemplate t{"dev", 6671};
    // Takes the arguments by value because it adds to them and hands out writable pointers to
    // their characters.
    explicit Parsed(std::vector<std::string> args) {
        // Has to come before the pointers are collected: inserting moves the strings and would
        // leave earlier pointers dangling.
        args.insert(args.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // Ends the array as in main; the count passed to parse leaves this entry out.
        argv.push_back(nullptr);
        t.parse(static_cast<int>(args.size()), argv.data());
    }
};

// Wraps the parse in a plain call for EXPECT_EXIT, which runs it in a child process, so that an
// exit there does not end the test program.
void parseArgs(std::vector<std::string> args) { Parsed p(std::move(args)); }

}  // namespace

TEST(DeviceCommandLine, Defaults) {
    Parsed p({});
    EXPECT_EQ(p.t.name, "dev");
    EXPECT_EQ(p.t.port, 6671);
    EXPECT_EQ(p.t.server, "vyr@ws://127.0.0.1/ws");
    EXPECT_EQ(p.t.location, "");
    EXPECT_EQ(p.t.proxy, "");
    EXPECT_EQ(p.t.localIp, "");
    EXPECT_EQ(p.t.user, "");
    EXPECT_EQ(p.t.password, "");
    EXPECT_EQ(p.t.verbose, 0);
    EXPECT_TRUE(p.t.verifyCertificates);
}

// Each value differs from the default checked above, so an option that is dropped or stored in the
// wrong field shows up. The --trust-certificates switch is inverted: giving it clears
// verifyCertificates.
TEST(DeviceCommandLine, EveryOptionReachesItsField) {
    Parsed p({"-n", "other", "-s", "r@wss://h:9/x", "-l", "lab", "--proxy", "127.0.0.1:3128", "--local_ip",
              "10.1.2.3", "-p", "7000", "--trust-certificates", "--user", "u", "--password", "secret"});
    EXPECT_EQ(p.t.name, "other");
    EXPECT_EQ(p.t.server, "r@wss://h:9/x");
    EXPECT_EQ(p.t.location, "lab");
    EXPECT_EQ(p.t.proxy, "127.0.0.1:3128");
    EXPECT_EQ(p.t.localIp, "10.1.2.3");
    EXPECT_EQ(p.t.port, 7000);
    EXPECT_FALSE(p.t.verifyCertificates);
    EXPECT_EQ(p.t.user, "u");
    EXPECT_EQ(p.t.password, "secret");
}

TEST(DeviceCommandLine, VerboseCounts) {
    struct Case {
        std::vector<std::string> args;
        int expected;
    } cases[] = {{{"-v"}, 1}, {{"-vv"}, 2}, {{"-v", "-v"}, 2}, {{"-vvv"}, 3}, {{"--verbose", "-v"}, 2}};
    // Each v counts once, whether joined as in "-vv" or given separately, and the long form adds
    // to the same counter.
    for (const Case& c : cases) EXPECT_EQ(Parsed(c.args).t.verbose, c.expected) << c.args[0];
}

TEST(DeviceCommandLine, DeviceOptionSharesTheParse) {
    vyr::VyrDeviceServerTemplate t("dev", 6671);
    TCLAP::ValueArg<int> time("t", "time", "time between publications - ms (default 20)", false, 20, "int");
    // The extra option is registered before the parse, so one pass over the arguments fills both
    // it and the template's own port.
    t.add(time);
    // Writable arrays, because argv holds char* and string literals are const.
    char a0[] = "prog", a1[] = "-t", a2[] = "5", a3[] = "-p", a4[] = "1";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    t.parse(5, argv);
    EXPECT_EQ(time.getValue(), 5);
    EXPECT_EQ(t.port, 1);
}

TEST(DeviceCommandLine, DeclarationErrorLeavesTheDefaults) {
    vyr::VyrDeviceServerTemplate t("dev", 6671);
    t.proxy = "kept";
    t.location = "reset";
    // Its flag "p" is the one the template uses for the port. Adding it goes through; the clash
    // comes out of parse as an exception for the caller, unlike a user's mistake, which ends the
    // process.
    TCLAP::ValueArg<int> clash("p", "period", "clashes with port", false, 1, "int");
    t.add(clash);
    char a0[] = "prog", a1[] = "-n", a2[] = "x";
    char* argv[] = {a0, a1, a2, nullptr};
    EXPECT_THROW(t.parse(3, argv), TCLAP::ArgException);
    // The "-n x" on the command line has no effect, because the error comes before any argument is
    // applied.
    EXPECT_EQ(t.name, "dev");
    EXPECT_EQ(t.server, "vyr@ws://127.0.0.1/ws");
    // The location set above is back at its default, while the proxy below keeps its assigned
    // value.
    EXPECT_EQ(t.location, "");
    EXPECT_EQ(t.proxy, "kept");
    EXPECT_EQ(t.port, 6671);
}

TEST(DeviceCommandLineDeathTest, ErrorsEndWithStatus1) {
    // Unknown flags, a port that is no number, a missing value, and a name or switch given twice.
    // Only -v may be repeated among the options tested here. The empty pattern accepts any error
    // text, so just the status counts.
    const std::vector<std::vector<std::string>> cases = {
        {"-u", "x"}, {"--port", "abc"}, {"--server"}, {"--unknown"}, {"-n", "a", "-n", "b"},
        {"--trust-certificates", "--trust-certificates"},
    };
    for (const auto& args : cases)
        EXPECT_EXIT(parseArgs(args), testing::ExitedWithCode(1), "") << args[0];
}

// Ports outside 1 to 65535, and names that begin with "wamp" (the name is the frames'
// topic), are argument errors; the values next to them pass.
TEST(DeviceCommandLineDeathTest, PortRangeAndReservedNames) {
    // Both texts are matched as regular expressions against the child's error output, so a case
    // passes only if it is refused for the expected reason.
    const char* const port = "does not meet constraint: a port from 1 to 65535";
    const char* const name = "does not meet constraint: a name that does not begin with \"wamp\"";
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } refused[] = {
        {{"-p", "0"}, port},     {{"-p", "-1"}, port},        {{"--port", "65536"}, port},
        {{"-p", "70000"}, port}, {{"-n", "wamp"}, name},       {{"--name", "wamp.session.on_join"}, name},
    };
    for (const Case& c : refused)
        EXPECT_EXIT(parseArgs(c.args), testing::ExitedWithCode(1), c.error) << c.args[0] << " " << c.args[1];
    // These parses run in the test process itself, where a refusal would end the whole program.
    // "wam" stops short of the reserved prefix and "my_wamp" holds it further on, so both are
    // allowed.
    EXPECT_EQ(Parsed({"-p", "1"}).t.port, 1);
    EXPECT_EQ(Parsed({"-p", "65535"}).t.port, 65535);
    EXPECT_EQ(Parsed({"-n", "wam"}).t.name, "wam");
    EXPECT_EQ(Parsed({"-n", "my_wamp"}).t.name, "my_wamp");
}

TEST(DeviceCommandLineDeathTest, HelpAndVersionEndWithStatus0) {
    EXPECT_EXIT(parseArgs({"--version"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parseArgs({"--help"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parseArgs({"-h"}), testing::ExitedWithCode(0), "");
}

TEST(LocalIp, FirstIpv4AddressOtherThanAny) {
    // Independent answer from getifaddrs, which the interface list follows in order.
    std::string expected;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* a = list; a && expected.empty(); a = a->ifa_next) {
        // An interface may have no address at all, so the null check must come before the family
        // is read. IPv6 and other families are passed over.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
        if (std::string(text) != "0.0.0.0") expected = text;
    }
    // The list can go now, since expected holds its own copy of the text.
    freeifaddrs(list);
    EXPECT_FALSE(expected.empty()) << "loopback at least";
    EXPECT_EQ(vyr::get_local_ip(-1), expected);
    // An index of 1,048,576 lies far beyond the end of the list and yields an empty string,
    // whereas -1 above asks for the first suitable address.
    EXPECT_EQ(vyr::get_local_ip(1 << 20), "");
}
