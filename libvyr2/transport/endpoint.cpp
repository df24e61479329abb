/*
 * Splits an endpoint string into its fields on construction, and joins all but the realm into a
 * URL again on request.
 */
#include "transport/endpoint.h"

#include <cstdlib>
#include <stdexcept>

namespace vyr {
namespace transport {

Endpoint::Endpoint(const std::string& endpoint) {
    const size_t at = endpoint.find('@');
    if (at == std::string::npos) throw std::runtime_error("error parsing wamp endpoint, char '@' not found");
    realm = endpoint.substr(0, at);
    const std::string url = endpoint.substr(at + 1);

    const size_t colon = url.find(':');
    protocol = url.substr(0, colon);
    // Skips "://" without looking at it; a URL shorter than that throws
    // std::out_of_range.
    const std::string rest = url.substr(colon == std::string::npos ? 3 : colon + 3);

    // Both positions count from the host: "h:8080/x" gives portColon 1 and slash 6, so host "h",
    // port 8080 and path "x".
    const size_t portColon = rest.find(':');
    const size_t slash = rest.find('/');
    if (portColon != std::string::npos) {
        host = rest.substr(0, portColon);
    } else if (slash != std::string::npos) {
        host = rest.substr(0, slash);
    } else {
        host = rest;
    }
    // The path is kept without its leading slash, which getUrl() puts back; "h/" therefore leaves
    // it empty, and the URL comes back without the slash.
    path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    port = portColon == std::string::npos ? 80 : std::atoi(rest.c_str() + portColon + 1);
}

std::string Endpoint::getUrl() const {
    if (protocol == "mt") return host;
    std::string url = protocol + "://" + host;
    if (protocol != "inproc" && !(protocol == "ws" && port == 80)) url += ":" + std::to_string(port);
    if (!path.empty()) url += "/" + path;
    return url;
}

}  // namespace transport
}  // namespace vyr
