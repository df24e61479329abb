#pragma once

// Command line and run loop shared by every device server.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <tclap/CmdLine.h>

namespace vyr {

class VyrDeviceServerTemplate {
public:
    TCLAP::CmdLine cmd;
    std::string name;
    std::string server;
    std::string proxy;
    bool verifyCertificates = true;
    std::string user;
    std::string password;
    std::string location;
    std::string localIp;
    int32_t port;
    int32_t verbose = 0;

    VyrDeviceServerTemplate(const std::string& name, int32_t port);

    // Hands a device option to the command line; it must outlive parse.
    void add(TCLAP::Arg& option) { cmd.add(option); }

    // Declares the common options and parses. Argument errors print the usage and end the
    // program with status 1; help and version end it with status 0. An error while declaring
    // the options leaves as TCLAP::ArgException.
    void parse(int argc, char** argv);

    // Runs connection cycles until SIGINT or SIGHUP (defined in device_run.h).
    template <typename Frame>
    void run(const std::function<std::pair<bool, Frame>()>& tick, int32_t period_ms);
};

}  // namespace vyr
