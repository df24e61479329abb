/*
 * Keeps the parts of a parsed endpoint string in public fields, from which getUrl() composes the
 * URL at each call.
 */
#pragma once

// Endpoint strings: "<realm>@<protocol>://<host>[:<port>][/<path>]".

#include <string>

namespace vyr {
namespace transport {

class Endpoint {
public:
    explicit Endpoint(const std::string& endpoint);

    std::string getUrl() const;

    std::string realm;
    std::string protocol;
    std::string host;
    int port = 80;
    std::string path;
};

}  // namespace transport
}  // namespace vyr
