// openvr_server: the OpenVR runtime's devices, or synthetic ones with --fake, through the
// device-server framework.

#include <memory>

#include "fake_openvr_publisher.h"
#include "openvr_frame.h"
#include "openvr_publisher.h"
#include "server_main.h"

int main(int argc, char** argv) {
    vyr::VyrDeviceServerTemplate server("openvr_frame_0", 6670);
    TCLAP::SwitchArg fake("f", "fake", "fake mode", false);
    TCLAP::ValueArg<int> time("t", "time", "time between publications - ms (default 20)", false, 20, "int");
    server.add(fake);
    server.add(time);
    vyr::server_main::parse(server, argc, argv);

    // The runtime publisher's status is not asked: without a runtime the program still serves
    // its routers and publishes nothing.
    std::unique_ptr<vyd::IPublisher<vyd::types::openvr_frame_t>> publisher;
    if (fake.getValue())
        publisher.reset(new vyd::FakeOpenVRPublisher(static_cast<double>(time.getValue())));
    else
        publisher.reset(new vyd::OpenVRPublisher(static_cast<double>(time.getValue())));
    return vyr::server_main::run(server, *publisher, time.getValue());
}
