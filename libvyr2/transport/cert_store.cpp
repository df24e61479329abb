#include "transport/cert_store.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vyr {
namespace transport {

namespace {

// OpenSSL's hashed directory names: eight hex digits, a dot, a decimal suffix.
bool isHashName(const char* name) {
    size_t i = 0;
    for (; i < 8; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (name[i] != '.' || name[i + 1] == '\0') return false;
    for (i += 1; name[i] != '\0'; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

}  // namespace

std::string RootCertStore::certFile() {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    return env ? env : X509_get_default_cert_file();
}

std::vector<std::string> RootCertStore::certDirs() {
    const char* env = std::getenv(X509_get_default_cert_dir_env());
    std::string list = env ? env : X509_get_default_cert_dir();
    std::vector<std::string> dirs;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) dirs.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

void RootCertStore::addDer(std::vector<uint8_t> der) { certs.push_back(std::move(der)); }

bool RootCertStore::readFile(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos) return true;  // readable, but no certificate in it
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (!info->x509) continue;
        int len = i2d_X509(info->x509, nullptr);
        if (len <= 0) continue;
        std::vector<uint8_t> der(static_cast<size_t>(len));
        uint8_t* p = der.data();
        if (i2d_X509(info->x509, &p) == len) addDer(std::move(der));
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return true;
}

bool RootCertStore::open() {
    certs.clear();
    bool opened = readFile(certFile());
    for (const std::string& dir : certDirs()) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        opened = true;
        std::set<std::string> names;
        while (dirent* e = readdir(d)) {
            if (isHashName(e->d_name)) names.insert(e->d_name);
        }
        closedir(d);
        for (const std::string& name : names) readFile(dir + "/" + name);
    }
    // The file and the directory usually hold the same certificates.
    std::set<std::vector<uint8_t>> seen;
    std::vector<std::vector<uint8_t>> unique;
    for (auto& der : certs) {
        if (seen.insert(der).second) unique.push_back(std::move(der));
    }
    certs = std::move(unique);
    return opened;
}

int loadRootCertificates(SSL_CTX* ctx, const std::shared_ptr<spdlog::logger>& logger) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    RootCertStore roots;
    if (!store || !roots.open()) {
        if (logger) logger->error("Error loading Windwos Certificates");
        return 0;
    }
    int added = 0;
    for (const auto& der : roots.certificates()) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert) continue;
        if (X509_STORE_add_cert(store, cert) != 1) {
            if (logger) logger->trace("Problem fetching certificate");
        } else {
            ++added;
        }
        X509_free(cert);
    }
    return added;
}

}  // namespace transport
}  // namespace vyr
