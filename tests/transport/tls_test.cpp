// wss through nginx, which ends TLS with certificates made here and passes the
// WebSocket on to a plain WsPeer server; and the system root certificates.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "support/process.h"
#include "transport/cert_store.h"
#include "transport/ws_peer.h"
#include "ws_test_util.h"

using namespace std::chrono_literals;
using vyr::test::EnvVar;
using vyr::test::LogCapture;
using vyr::test::Process;
using vyr::test::pumpUntil;
using vyr::test::TempDir;
namespace tr = vyr::transport;

namespace {

// Makes certificates with the openssl tool, starts one nginx for the whole suite with a TLS port
// for each server certificate, and lets WsPeer clients connect through it to a plain echo server
// that is new for each test. Which roots a client trusts is set through SSL_CERT_FILE and
// SSL_CERT_DIR, so a test sets these before it connects or loads roots. The later tests look at
// RootCertStore and loadRootCertificates directly, using the same certificates as material for
// their own root files and directories.
void run(const std::vector<std::string>& args, const std::string& dir) {
    vyr::test::ProcessOptions options;
    options.workDir = dir;
    Process p("openssl", args, options);
    auto code = p.waitExit(30000ms);
    // Fails on a timeout, when code holds no value, as well as on a non-zero exit, and prints what
    // openssl wrote.
    ASSERT_TRUE(code && *code == 0) << p.output();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Test certificates: a self-signed one for 127.0.0.1, a CA, a CA-signed one for
// 127.0.0.1 and a CA-signed one for another name.
void makeCertificates(const std::string& dir) {
    // -nodes leaves the private keys unencrypted, so that nginx can read them without a
    // passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), ec.begin(), ec.end());
        head.insert(head.end(), tail.begin(), tail.end());
        run(head, dir);
    };
    req({"req", "-x509"}, {"-keyout", "self.key", "-out", "self.crt", "-days", "2", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1"});
    // Made before the loop below, which signs with ca.key. CA:TRUE and keyCertSign mark it as a
    // certificate that may issue others; without them verification would refuse the chain.
    req({"req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=vyr test CA",
                          "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
    for (const std::string& name : {std::string("good"), std::string("wrong")}) {
        std::string san = name == "good" ? "subjectAltName=IP:127.0.0.1,DNS:localhost"
                                         : "subjectAltName=DNS:other.example";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before openssl reads it.
        std::ofstream(dir + "/" + name + ".ext") << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        req({"req"}, {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
        // The names and usages come from the .ext file at signing; the request itself carries only
        // the subject.
        run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             name + ".crt", "-days", "2", "-extfile", name + ".ext"},
            dir);
    }
}

// Certificates, nginx and the ports are static and shared by the suite; the server, the received
// bytes and the captured log belong to a single test, so log counts start from zero in each.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("http_proxy");
        dir = new TempDir();
        makeCertificates(dir->path());
        backend = vyr::test::freePort();
        // The temp paths are moved into the test directory, so nginx does not need its built-in
        // ones, which an ordinary user may not be able to write.
        std::string conf = "worker_processes 1;\nevents { worker_connections 64; }\nhttp {\n"
                           "  access_log " + dir->file("access.log") + ";\n"
                           "  client_body_temp_path " + dir->file("body") + ";\n"
                           "  proxy_temp_path " + dir->file("proxy") + ";\n"
                           "  fastcgi_temp_path " + dir->file("fastcgi") + ";\n"
                           "  uwsgi_temp_path " + dir->file("uwsgi") + ";\n"
                           "  scgi_temp_path " + dir->file("scgi") + ";\n";
        for (const char* cert : {"self", "good", "wrong"}) {
            int port = vyr::test::freePort();
            ports[cert] = port;
            // One TLS server for each certificate, all passing on to the same backend port.
            // HTTP/1.1 and the two Upgrade headers are set explicitly because nginx does not
            // forward these hop-by-hop headers by itself, and the WebSocket handshake would fail.
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                    "    ssl_certificate " + dir->file(std::string(cert) + ".crt") + ";\n"
                    "    ssl_certificate_key " + dir->file(std::string(cert) + ".key") + ";\n"
                    "    location / {\n"
                    "      proxy_pass http://127.0.0.1:" + std::to_string(backend) + ";\n"
                    "      proxy_http_version 1.1;\n"
                    "      proxy_set_header Upgrade $http_upgrade;\n"
                    "      proxy_set_header Connection \"upgrade\";\n"
                    "      proxy_read_timeout 60s;\n"
                    "    }\n  }\n";
        }
        conf += "}\n";
        dir->write("nginx.conf", conf);
        // "daemon off" keeps nginx in the foreground, so that deleting the Process object deals
        // with the running server and not with a parent that has already exited.
        nginx = new Process("/usr/sbin/nginx", {"-p", dir->path(), "-e", dir->file("error.log"), "-c",
                                                dir->file("nginx.conf"), "-g",
                                                "daemon off; pid " + dir->file("nginx.pid") + ";"});
        for (const auto& p : ports) {
            if (!nginx->waitForPort(p.second)) {
                FAIL() << nginx->output() << readFile(dir->file("error.log"));
            }
        }
    }
    static void TearDownTestSuite() {
        // nginx goes first, since its configuration, logs and pid file are in dir.
        delete nginx;
        nginx = nullptr;
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        // Stops the test here if the suite's set-up ended before nginx was created.
        ASSERT_NE(nginx, nullptr);
        server = std::make_unique<tr::WsPeer>();
        // Bound anew for each test, but to the same port, because nginx's configuration was
        // written once with it.
        server->bind("ws://127.0.0.1:" + std::to_string(backend) + "/ws");
        server->onRecv = [this](void* c, const uint8_t* d, size_t n) {
            received.assign(d, d + n);
            server->sendTo(c, d, n);  // echo
        };
    }

    // Connects to nginx's port for `cert`; returns the final state; on success
    // also exchanges a message through nginx.
    int connect(const std::string& cert, bool strict) {
        tr::WsPeer client;
        // Set before connect, so that it applies to the handshake that follows.
        client.strictSsl = strict;
        std::vector<uint8_t> echoed;
        client.onRecv = [&](void*, const uint8_t* d, size_t n) { echoed.assign(d, d + n); };
        // The host is given as an IP address, which is matched against the IP entries of the
        // certificate's subjectAltName.
        client.connect("wss://127.0.0.1:" + std::to_string(ports[cert]) + "/ws");
        pumpUntil({server.get(), &client}, [&] { return client.getState() != tr::connecting; });
        int state = client.getState();
        if (state == tr::connected) {
            std::vector<uint8_t> m = vyr::test::pattern(30000, 7);
            client.send(m.data(), m.size());
            // The server stores a message in received before it echoes it, so once the echo is
            // here both can be compared.
            EXPECT_TRUE(pumpUntil({server.get(), &client}, [&] { return echoed.size() == m.size(); }));
            EXPECT_TRUE(received == m);
            EXPECT_TRUE(echoed == m);
        }
        return state;
    }

    static TempDir* dir;
    static Process* nginx;
    static int backend;
    static std::map<std::string, int> ports;

    LogCapture log;
    std::vector<uint8_t> received;
    std::unique_ptr<tr::WsPeer> server;
};

TempDir* TlsTest::dir = nullptr;
Process* TlsTest::nginx = nullptr;
int TlsTest::backend = 0;
std::map<std::string, int> TlsTest::ports;

TEST_F(TlsTest, StrictAndRelaxedChecks) {
    // The test CA is the only trust anchor.
    EnvVar file("SSL_CERT_FILE", dir->file("ca.crt"));
    // A directory that does not exist, so that no roots come from the system's own directory.
    EnvVar certDir("SSL_CERT_DIR", dir->file("no-such-dir"));
    struct Case {
        const char* cert;
        bool strict;
        int state;
    };
    // The self-signed certificate is not among the roots here, so only relaxed mode accepts it.
    // "wrong" is signed by the trusted CA, so relaxed mode lets just its host name pass.
    const std::vector<Case> cases = {
        {"self", false, tr::connected},
        {"self", true, tr::connection_error},
        {"good", true, tr::connected},
        {"good", false, tr::connected},
        {"wrong", true, tr::connection_error},  // host name does not match
        {"wrong", false, tr::connected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect(c.cert, c.strict), c.state) << c.cert << (c.strict ? " strict" : " relaxed") << "\n"
                                                      << log.dump();
    }
    // Three of the six rows are strict and three relaxed, and each connection is expected to log
    // its mode once.
    EXPECT_EQ(log.count(spdlog::level::info, "use strict ssl"), 3);
    EXPECT_EQ(log.count(spdlog::level::info, "use relaxed ssl"), 3);
}

// Without the CA among the system's roots the CA-signed server is refused; relaxed
// mode forgives a self-signed certificate, not an unknown issuer.
TEST_F(TlsTest, CaSignedNeedsTheCaAmongTheRoots) {
    // Now self.crt is the only root, so nothing leads from "good" to a trusted issuer.
    EnvVar file("SSL_CERT_FILE", dir->file("self.crt"));
    EnvVar certDir("SSL_CERT_DIR", dir->file("no-such-dir"));
    EXPECT_EQ(connect("good", true), tr::connection_error);
    EXPECT_EQ(connect("good", false), tr::connection_error);
    EXPECT_EQ(connect("self", false), tr::connected);
}

// ---- the system root certificates

int storeSize(SSL_CTX* ctx) {
    // Both get0 and SSL_CTX_get_cert_store lend their result, so there is nothing to free. The
    // number counts all objects in the store.
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

TEST_F(TlsTest, RootStoreReadsFileAndHashedDirectory) {
    TempDir roots;
    // File: two certificates, one of them twice. Directory: a third under a hashed
    // name, the first again, and a file whose name OpenSSL would not look up.
    roots.write("roots.pem", readFile(dir->file("ca.crt")) + readFile(dir->file("self.crt")) +
                                 readFile(dir->file("ca.crt")));
    // Both files carry the same eight hex digits although their certificates have different
    // subjects, so the form of the name is what counts here. The number after the dot tells them
    // apart.
    roots.write("0a1b2c3d.0", readFile(dir->file("good.crt")));
    roots.write("0a1b2c3d.1", readFile(dir->file("ca.crt")));
    roots.write("wrong.pem", readFile(dir->file("wrong.crt")));
    EnvVar file("SSL_CERT_FILE", roots.file("roots.pem"));
    // Directories are separated by a colon, and one that is missing must not keep the others from
    // being read.
    EnvVar certDir("SSL_CERT_DIR", roots.path() + ":" + roots.file("missing"));

    tr::RootCertStore store;
    ASSERT_TRUE(store.open());
    // Five certificates are read: ca, self and ca from the file, good and ca from the directory.
    // Without repeats that leaves three: ca, self and good.
    EXPECT_EQ(store.certificates().size(), 3u);
    for (const auto& der : store.certificates()) {
        // d2i_X509 moves the pointer it is given past the certificate, so it gets a copy of the
        // pointer. Each parsed certificate is a new object that has to be freed.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(cert, nullptr);
        X509_free(cert);
    }

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(tr::loadRootCertificates(ctx, log.logger()), 3);
    EXPECT_EQ(storeSize(ctx), 3);
    SSL_CTX_free(ctx);
    EXPECT_FALSE(log.has(spdlog::level::err, "Error loading Windwos Certificates"));
}

// Each client context gets the roots as the sources hold them now, also when they change
// between two connections.
TEST_F(TlsTest, RootStoreFollowsItsSources) {
    TempDir roots;
    EnvVar file("SSL_CERT_FILE", roots.file("roots.pem"));
    EnvVar certDir("SSL_CERT_DIR", roots.path());
    // Loads the roots into a new context each time and checks that the returned number is what the
    // store really holds.
    auto loaded = [this] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        const int added = tr::loadRootCertificates(ctx, log.logger());
        EXPECT_EQ(storeSize(ctx), added);
        SSL_CTX_free(ctx);
        return added;
    };
    roots.write("roots.pem", readFile(dir->file("ca.crt")));
    EXPECT_EQ(loaded(), 1);
    // The second load with unchanged sources must give 1 again: neither zero because the file was
    // already read, nor two because the results add up.
    EXPECT_EQ(loaded(), 1);
    roots.write("roots.pem", readFile(dir->file("ca.crt")) + readFile(dir->file("self.crt")));
    EXPECT_EQ(loaded(), 2);
    roots.write("0a1b2c3d.0", readFile(dir->file("good.crt")));
    EXPECT_EQ(loaded(), 3);
    // If the file were still there, the count below would say nothing about removed roots, so a
    // failed removal ends the test.
    ASSERT_EQ(std::remove(roots.file("0a1b2c3d.0").c_str()), 0);
    EXPECT_EQ(loaded(), 2);
}

TEST_F(TlsTest, RootStoreThatCannotBeOpened) {
    EnvVar file("SSL_CERT_FILE", dir->file("missing.pem"));
    EnvVar certDir("SSL_CERT_DIR", dir->file("missing"));
    tr::RootCertStore store;
    EXPECT_FALSE(store.open());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(tr::loadRootCertificates(ctx, log.logger()), 0);
    EXPECT_EQ(storeSize(ctx), 0);
    SSL_CTX_free(ctx);
    // Counted before the connection below, since a client that loads its roots may log the same
    // error again.
    EXPECT_EQ(log.count(spdlog::level::err, "Error loading Windwos Certificates"), 1);
    // A client transport still comes up, and verifies against nothing.
    EXPECT_EQ(connect("good", true), tr::connection_error);
}

TEST_F(TlsTest, RootStoreDefaultsToOpenSslPaths) {
    EnvVar file("SSL_CERT_FILE", nullptr);
    EnvVar certDir("SSL_CERT_DIR", nullptr);
    EXPECT_EQ(tr::RootCertStore::certFile(), X509_get_default_cert_file());
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(tr::RootCertStore::certDirs().size(), 1u);
    EXPECT_EQ(tr::RootCertStore::certDirs()[0], X509_get_default_cert_dir());
    // The platform's CA bundle (package ca-certificates) is there.
    tr::RootCertStore store;
    EXPECT_TRUE(store.open());
    // A loose lower bound, since the number of certificates in the bundle differs between systems.
    EXPECT_GT(store.certificates().size(), 10u);
}

}  // namespace
