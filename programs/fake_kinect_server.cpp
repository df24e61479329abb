// fake_kinect_server: synthetic Kinect bodies through the device-server framework.

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <utility>

#include "device_run.h"
#include "fake_kinect_publisher.h"
#include "kinect_frame.h"

int main(int argc, char** argv) {
    vyr::VyrDeviceServerTemplate server("kinect_frame_0", 6671);
    TCLAP::ValueArg<int> time("t", "time", "time between publications - ms (default 20)", false, 20, "int");
    server.add(time);
    try {
        server.parse(argc, argv);
    } catch (TCLAP::ArgException& e) {
        // The program carries on after a bad command line, with the option values as they stand.
        std::cerr << "error: " << e.error() << " for arg " << e.argId() << std::endl;
    }

    // Takes the publication period in milliseconds, the same value server.run gets.
    std::unique_ptr<vyd::IPublisher<vyd::types::kinect_frame_t>> publisher(
        new vyd::FakeKinectPublisher(static_cast<double>(time.getValue())));
    if (publisher->isOk()) {
        // Captures the unique_ptr by reference, as std::function needs a copyable callable. The
        // publisher must therefore outlive server.run, which holds because both are locals of
        // main.
        std::function<std::pair<bool, vyd::types::kinect_frame_t>()> tick = [&publisher]() {
            return publisher->tick();
        };
        try {
            server.run(tick, time.getValue());
        } catch (const std::exception& e) {
            // Start-up failures (endpoint, local address, listening port) end the program.
            std::cerr << "error: " << e.what() << std::endl;
            return 1;
        }
    }
    // Also reached without serving when the publisher is not ok.
    return 0;
}
