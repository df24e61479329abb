/*
 * Picks an IPv4 address from libuv's interface list, either the first usable one or the one at a
 * given position, and turns libuv error codes into exceptions.
 */
#include "local_ip.h"

#include <stdexcept>

#include <uv.h>

namespace vyr {

namespace {

[[noreturn]] void fail(int err) {
    throw std::runtime_error(std::string("Error ") + uv_strerror(err) + " while fetching ipv4 address : '" +
                             uv_err_name(err) + "'");
}

}  // namespace

std::string get_local_ip(int32_t index) {
    uv_interface_address_t* list = nullptr;
    int count = 0;
    int err = uv_interface_addresses(&list, &count);
    if (err != 0) fail(err);

    std::string result;
    // A conversion error is only noted here and thrown after the list is freed; throwing at once
    // would leak the list.
    int failure = 0;
    char text[64];
    if (index < 0) {
        for (int i = 0; i < count; ++i) {
            // Entries of other families, such as IPv6, share the same union and must not be read
            // as IPv4.
            if (list[i].address.address4.sin_family != AF_INET) continue;
            failure = uv_ip4_name(&list[i].address.address4, text, sizeof(text));
            if (failure != 0) break;
            if (std::string(text) != "0.0.0.0") {
                result = text;
                break;
            }
        }
    } else if (index < count) {
        // Past the end of the list the result stays empty.
        failure = uv_ip4_name(&list[index].address.address4, text, sizeof(text));
        if (failure == 0) result = text;
    }
    uv_free_interface_addresses(list, count);
    if (failure != 0) fail(failure);
    return result;
}

}  // namespace vyr
