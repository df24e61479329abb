#pragma once

// The system's trust anchors: the CA certificates that OpenSSL trusts on this
// platform (SSL_CERT_FILE / SSL_CERT_DIR, else OpenSSL's default file and
// directory), enumerated as DER certificates.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

namespace vyr {
namespace transport {

class RootCertStore {
public:
    // Reads every certificate of the system's trust sources. False when none of
    // them could be opened.
    bool open();

    // DER encodings, each certificate once.
    const std::vector<std::vector<uint8_t>>& certificates() const { return certs; }

    // Where open() looks: a PEM file and the hashed directories.
    static std::string certFile();
    static std::vector<std::string> certDirs();

private:
    bool readFile(const std::string& path);
    void addDer(std::vector<uint8_t> der);

    std::vector<std::vector<uint8_t>> certs;
};

// Adds the system's root certificates to the verification store of a client
// TLS context. Returns the number of certificates added.
int loadRootCertificates(SSL_CTX* ctx, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace transport
}  // namespace vyr
