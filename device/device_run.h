#pragma once

// The run loop of VyrDeviceServerTemplate: one libuv loop per connection cycle.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "device_server.h"
#include "vyr_device.h"

namespace vyr {

namespace device_loop {

// A coloured console logger, or the one already registered under that name.
std::shared_ptr<spdlog::logger> consoleLogger(const std::string& name);

// Logging, endpoint split and the connection cycles around one bound tick; returns after
// SIGINT or SIGHUP. Errors before the loop (endpoint, interface list, listening) are thrown.
void run(VyrDeviceServerTemplate& server, const std::function<void(VyrDevice&)>& bindTick, int32_t period_ms);

}  // namespace device_loop

template <typename Frame>
void VyrDeviceServerTemplate::run(const std::function<std::pair<bool, Frame>()>& tick, int32_t period_ms) {
    device_loop::run(*this, [&tick](VyrDevice& device) { device.bind_tick<Frame>(tick); }, period_ms);
}

}  // namespace vyr
