/*
 * Turns the command line into the settings that the run loop later reads. The constructor sets the
 * device's own name and port, which parse offers as option defaults; parse then overwrites the
 * fields with what the user gave. Device-specific options have to be added to cmd before parse,
 * since that is where the arguments are read.
 */
#include "device_server.h"

#include "transport/port_constraint.h"

namespace vyr {

namespace {

const char* const kDefaultServer = "vyr@ws://127.0.0.1/ws";

// The device name is the topic of the frames, and topics that begin with "wamp" are
// refused when a frame is published.
class NameConstraint : public TCLAP::Constraint<std::string> {
public:
    std::string description() const override { return "a name that does not begin with \"wamp\""; }
    std::string shortID() const override { return "string"; }
    // Compares at most the first four characters, case-sensitively: "wampum" is refused, while
    // "wam" and "Wamp" pass.
    bool check(const std::string& value) const override { return value.compare(0, 4, "wamp") != 0; }
};

}  // namespace

VyrDeviceServerTemplate::VyrDeviceServerTemplate(const std::string& deviceName, int32_t devicePort)
    : cmd(deviceName, ' ', "none", true), name(deviceName), port(devicePort) {}

void VyrDeviceServerTemplate::parse(int argc, char** argv) {
    // These fields start afresh; name, proxy and port are not reset, so values set before parse
    // become the defaults of their options.
    server = kDefaultServer;
    location.clear();
    localIp.clear();
    verbose = 0;

    // The argument keeps a pointer to its constraint, so the constraint is declared first and
    // destroyed last.
    NameConstraint nameRule;
    TCLAP::ValueArg<std::string> nameArg("n", "name", "Device Server name", false, name, &nameRule);
    cmd.add(nameArg);
    TCLAP::ValueArg<std::string> serverArg(
        "s", "server", "Server endpoint ( <realm>@<protocol>://<server_ip>[:<server_port>][<server_path>] )", false,
        server, "string");
    cmd.add(serverArg);
    TCLAP::ValueArg<std::string> locationArg("l", "location", "Device Location", false, "", "string");
    cmd.add(locationArg);
    TCLAP::ValueArg<std::string> proxyArg("", "proxy", "HTTP proxy (ip:port)", false, proxy, "string");
    cmd.add(proxyArg);
    TCLAP::ValueArg<std::string> localIpArg("", "local_ip", "Device server ip if not found automatically", false, "",
                                            "string");
    cmd.add(localIpArg);
    transport::PortConstraint portRange;
    TCLAP::ValueArg<int32_t> portArg("p", "port", "Device server local port", false, port, &portRange);
    cmd.add(portArg);
    TCLAP::MultiSwitchArg verboseArg("v", "verbose", "verbose mode", 0);
    cmd.add(verboseArg);
    TCLAP::SwitchArg trustArg("", "trust-certificates", "allow untrusted ssl certificates", false);
    cmd.add(trustArg);
    TCLAP::ValueArg<std::string> userArg("", "user", "user name", false, "", "std::string");
    cmd.add(userArg);
    TCLAP::ValueArg<std::string> passwordArg("", "password", "password", false, "", "std::string");
    cmd.add(passwordArg);

    cmd.parse(argc, argv);

    // The arguments are locals, so their values have to be copied out before parse returns.
    name = nameArg.getValue();
    server = serverArg.getValue();
    proxy = proxyArg.getValue();
    location = locationArg.getValue();
    localIp = localIpArg.getValue();
    port = portArg.getValue();
    // Counts the repeats: "-v -v" gives 2, which the run loop maps to trace level.
    verbose = verboseArg.getValue();
    verifyCertificates = !trustArg.getValue();
    user = userArg.getValue();
    password = passwordArg.getValue();
}

}  // namespace vyr
