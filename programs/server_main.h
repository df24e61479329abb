#pragma once

// What the device servers' mains share: the parse, the run with the publisher's tick bound,
// and the Kinect servers' answer to a publisher that did not start.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "device_run.h"
#include "publisher.h"

namespace vyr {
namespace server_main {

// Parses the command line; an error while the options are declared is printed, and the
// values stay as they are.
inline void parse(VyrDeviceServerTemplate& server, int argc, char** argv) {
    try {
        server.parse(argc, argv);
    } catch (TCLAP::ArgException& e) {
        std::cerr << "error: " << e.error() << " for arg " << e.argId() << std::endl;
    }
}

// Publishes the publisher's frames until SIGINT or SIGHUP. Returns the exit status: 0, or 1
// after a start-up failure (endpoint, local address, listening port).
template <typename Frame>
int run(VyrDeviceServerTemplate& server, vyd::IPublisher<Frame>& publisher, int32_t period_ms) {
    std::function<std::pair<bool, Frame>()> tick = [&publisher]() { return publisher.tick(); };
    try {
        server.run(tick, period_ms);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// A Kinect publisher that did not start: says so and waits for one character (the end of
// the input ends the wait as a key would).
inline void abortKinect() {
    std::cout << "couldn't create kinect publisher, aborting ... " << std::endl;
    std::cout << "press a key to continue..." << std::endl;
    std::getchar();
}

}  // namespace server_main
}  // namespace vyr
