#include "transport/cert_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "transport/log_limiter.h"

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

// The names in `dir` that OpenSSL would look certificates up by, in order; none when it cannot
// be read.
std::set<std::string> hashedNames(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (isHashName(e->d_name)) names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

// What the trust sources hold now, as far as their file system entries tell: the file and every
// certificate of the hashed directories, each with its identity, size and modification time.
std::string sourcesSignature(const std::string& file, const std::vector<std::string>& dirs) {
    std::string signature;
    auto add = [&signature](const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) st = {};
        signature += path;
        signature += '\0';
        signature += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) +
                     ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
        signature += '\0';
    };
    add(file);
    for (const std::string& dir : dirs) {
        for (const std::string& name : hashedNames(dir)) add(dir + "/" + name);
    }
    return signature;
}

// The certificates of the last read, parsed, for as long as the sources stay as they were:
// every client connection loads them, and reading and parsing them again each time costs
// far more than the connection itself.
class ParsedRoots {
public:
    ~ParsedRoots() { clear(); }

    // Adds the roots to `store`; false when no trust source could be opened.
    bool addTo(X509_STORE* store, const std::shared_ptr<spdlog::logger>& logger, int& added) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string signature = sourcesSignature(RootCertStore::certFile(), RootCertStore::certDirs());
        if (signature != readSignature || certs.empty()) reload(signature);
        if (!opened) return false;
        for (X509* cert : certs) {
            if (X509_STORE_add_cert(store, cert) != 1) {
                if (logger) logger->trace("Problem fetching certificate");
            } else {
                ++added;
            }
        }
        return true;
    }

private:
    void reload(const std::string& signature) {
        clear();
        RootCertStore roots;
        opened = roots.open();
        for (const auto& der : roots.certificates()) {
            const unsigned char* p = der.data();
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) certs.push_back(cert);
        }
        readSignature = signature;
    }

    void clear() {
        for (X509* cert : certs) X509_free(cert);
        certs.clear();
        opened = false;
    }

    std::mutex mutex;
    std::string readSignature;
    std::vector<X509*> certs;
    bool opened = false;
};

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
        closedir(d);
        opened = true;
        for (const std::string& name : hashedNames(dir)) readFile(dir + "/" + name);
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
    static ParsedRoots roots;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    if (!store || !roots.addTo(store, logger, added)) {
        // Each connection attempt loads them.
        connectionAttemptLines().log(logger, spdlog::level::err, "Error loading Windwos Certificates");
        return 0;
    }
    return added;
}

}  // namespace transport
}  // namespace vyr
