#pragma once

// Interface between a frame source and the device-server framework.

#include <utility>

namespace vyd {

// Frame is the frame record of the program that builds the publisher.
template <typename Frame>
class IPublisher {
public:
    virtual ~IPublisher() {}
    // One frame; the flag says whether it is to be published.
    virtual std::pair<bool, Frame> tick() = 0;
    // Whether the publisher is usable.
    virtual bool isOk() = 0;
};

}  // namespace vyd
