// kinect2_server: Kinect v2 bodies through the device-server framework.

#include <memory>

#include "kinect2_publisher.h"
#include "kinect_frame.h"
#include "server_main.h"

int main(int argc, char** argv) {
    vyr::VyrDeviceServerTemplate server("kinect_frame_0", 6671);
    TCLAP::ValueArg<int> time("t", "time", "time between publications - ms (default 20)", false, 20, "int");
    server.add(time);
    vyr::server_main::parse(server, argc, argv);

    // Prints "KINECT STARTED" or "KINECT FAILED"; lives until main returns.
    std::unique_ptr<vyd::IPublisher<vyd::types::kinect_frame_t>> publisher(
        new vyd::KinectPublisher(static_cast<double>(time.getValue())));
    if (publisher->isOk()) return vyr::server_main::run(server, *publisher, time.getValue());
    vyr::server_main::abortKinect();
    return 0;
}
