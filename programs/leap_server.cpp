// leap_server: Leap Motion hands, from the controller or synthetic, through the device-server framework.

#include <memory>

#include "fake_leap_motion_publisher.h"
#include "leap_frame.h"
#include "leap_motion_publisher.h"
#include "server_main.h"

// The options must be added before the parse, since their values choose and configure the
// publisher.
int main(int argc, char** argv) {
    vyr::VyrDeviceServerTemplate server("leap_frame_0", 6666);
    TCLAP::SwitchArg hmd("m", "hmd", "head-mounted display mode", false);
    TCLAP::SwitchArg background("b", "background", "run in background mode", false);
    TCLAP::SwitchArg fake("f", "fake", "fake mode", false);
    TCLAP::ValueArg<int> time("t", "time", "time between publications - ms (default 20)", false, 20, "int");
    server.add(hmd);
    server.add(background);
    server.add(fake);
    server.add(time);
    vyr::server_main::parse(server, argc, argv);

    // Held through the common interface so that both kinds share one run call; exactly one branch
    // below fills it.
    std::unique_ptr<vyd::IPublisher<vyd::types::leap_frame_t>> publisher;
    // The hmd and background switches reach only the real publisher, so with --fake they have no
    // effect.
    if (fake.getValue())
        publisher.reset(new vyd::FakeLeapMotionPublisher(static_cast<double>(time.getValue())));
    else
        publisher.reset(new vyd::LeapMotionPublisher(static_cast<double>(time.getValue()), hmd.getValue(),
                                                     background.getValue()));
    // isOk is not asked first, so serving starts whatever state the publisher is in.
    return vyr::server_main::run(server, *publisher, time.getValue());
}
