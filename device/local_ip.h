#pragma once

#include <cstdint>
#include <string>

namespace vyr {

// Dotted IPv4 address of a network interface. With index -1: the first one that is not
// "0.0.0.0" (loopback included), or empty when there is none; otherwise the entry at that
// position of the interface list. Throws std::runtime_error when the list cannot be had.
std::string get_local_ip(int32_t index);

}  // namespace vyr
