// LogLimiter: a few lines of each kind per connection and window, the rest counted and
// told in one line.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/log_limiter.h"
#include "support/peer_texts.h"
#include "support/ports.h"
#include "transport/ws_peer.h"
#include "ws_test_util.h"

using spdlog::level::err;
using spdlog::level::warn;
using vyr::test::EnvVar;
using vyr::test::LogCapture;
using spdlog::level::info;
using vyr::transport::LogLimiter;
using vyr::transport::WsPeer;

namespace {

// An argument that counts how often it is formatted.
struct Counted {
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    template <typename Context>
    auto format(const Counted& c, Context& ctx) const {
        return fmt::formatter<int>::format(++*c.formatted, ctx);
    }
};

namespace {

std::vector<std::string> texts(const LogCapture& log) {
    std::vector<std::string> all;
    for (const auto& r : log.records()) all.push_back(r.text);
    return all;
}

TEST(LogLimiter, AFewLinesOfEachKindPerConnection) {
    LogCapture log("limiter_test");
    LogLimiter limiter;
    int a = 0, b = 0, formatted = 0;
    for (int i = 0; i < 1000; ++i) {
        limiter.log(log.logger(), &a, warn, "one {}", i);
        limiter.log(log.logger(), &a, err, "two {}", Counted{&formatted});
    }
    for (int i = 0; i < 3; ++i) limiter.log(log.logger(), &b, warn, "one {}", i);
    EXPECT_EQ(log.count(warn, "one "), 8);  // five of a, three of b
    EXPECT_EQ(log.count(err, "two "), 5);
    EXPECT_EQ(formatted, 5) << "a line left out was formatted";
    EXPECT_EQ(limiter.size(), 2u);

    // A connection that goes tells what it left out, at the level of each kind.
    limiter.forget(log.logger(), &a);
    EXPECT_EQ(log.count(warn, "995 more lines like \"one 4\" left out"), 1) << log.dump();
    EXPECT_EQ(log.count(err, "995 more lines like \"two 5\" left out"), 1) << log.dump();
    EXPECT_EQ(limiter.size(), 1u);
    limiter.forget(log.logger(), &b);
    EXPECT_EQ(log.count(warn, "left out"), 1);
    EXPECT_EQ(limiter.size(), 0u);

    // Below the logger's level nothing is written or counted.
    log.logger()->set_level(spdlog::level::err);
    for (int i = 0; i < 10; ++i) limiter.log(log.logger(), &a, warn, "one {}", i);
    EXPECT_EQ(limiter.size(), 0u);
    limiter.log(nullptr, &a, err, "no logger");
    EXPECT_EQ(limiter.size(), 0u);
}

// After its window a kind writes again, first the line that tells what it left out; the
// lines left out by a connection that fell silent are told once their window is over,
// and counts whose window is over do not pile up.
TEST(LogLimiter, Windows) {
    LogCapture log("limiter_test");
    LogLimiter limiter;
    int busy = 0, silent = 0;
    for (int i = 0; i < 20; ++i) {
        limiter.log(log.logger(), &busy, warn, "busy {}", i);
        limiter.log(log.logger(), &silent, warn, "silent {}", i);
    }
    std::vector<int> many(3000);
    for (int& c : many) limiter.log(log.logger(), &c, warn, "once");
    limiter.flushDue();
    EXPECT_EQ(log.count(warn, "left out"), 0);
    EXPECT_EQ(limiter.size(), 3002u);

    std::this_thread::sleep_for(LogLimiter::window + std::chrono::milliseconds(100));
    const size_t before = log.records().size();
    limiter.log(log.logger(), &busy, warn, "busy {}", 20);
    // The counts of the connections that fell silent are over: they make room for new ones.
    std::vector<int> more(3000);
    for (int& c : more) limiter.log(log.logger(), &c, warn, "once");
    EXPECT_LT(limiter.size(), 4100u);
    limiter.flushDue();
    const std::vector<std::string> lines = texts(log);
    ASSERT_EQ(lines.size(), before + 3 + more.size()) << log.dump();
    EXPECT_EQ(lines[before], "15 more lines like \"busy 4\" left out");
    EXPECT_EQ(lines[before + 1], "busy 20");
    EXPECT_EQ(log.count(warn, "15 more lines like \"silent 4\" left out"), 1);
}

// A "left out" line quotes the start of the last line written, cut between characters
// and never inside the escape of a peer's text: it stays UTF-8 and shows nothing that
// the text did not.
TEST(LogLimiter, LeftOutLinesQuoteWholeCharactersAndEscapes) {
    LogCapture log("limiter_test");
    LogLimiter limiter;
    const std::string before = "[test] ";
    const auto cuts = vyr::test::textsCutInLeftOutLines(before, LogLimiter::keptLineLength);
    for (const auto& t : cuts)
        for (int i = 0; i < 8; ++i)
            limiter.log(log.logger(), const_cast<char*>(t.text.data()), err, "[test] {}", vyr::transport::peerText(t.text));
    for (const auto& t : cuts) {
        SCOPED_TRACE(t.name);
        limiter.forget(log.logger(), const_cast<char*>(t.text.data()));
        const std::vector<std::string> lines = texts(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "3 more lines like \"" + t.quoted + "\" left out");
    }
    std::string all;
    for (const std::string& line : texts(log)) all += line + "\n";
    EXPECT_EQ(vyr::test::firstForgedLine(all), "") << all;
}

// What a limiter counted is told without another line of its kind: once its second is
// over (flushDueLogLines, which the transports' service passes call), when the limiter
// goes, and when the program ends (flushAllLogLines).
TEST(LogLimiter, CountsAreToldWithoutAnotherLine) {
    const struct {
        const char* name;
        std::function<void(std::unique_ptr<LogLimiter>&)> then;
    } cases[] = {
        {"second over",
         [](std::unique_ptr<LogLimiter>&) {
             std::this_thread::sleep_for(LogLimiter::window + std::chrono::milliseconds(50));
             vyr::transport::flushDueLogLines();
         }},
        {"limiter gone", [](std::unique_ptr<LogLimiter>& limiter) { limiter.reset(); }},
        {"program ending", [](std::unique_ptr<LogLimiter>&) { vyr::transport::flushAllLogLines(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("limiter_test");
        auto limiter = std::make_unique<LogLimiter>();
        int connection = 0;
        // Lines of a limiter whose counts are over stay with it; others' are told.
        auto quiet = std::make_unique<LogLimiter>();
        for (int i = 0; i < 8; ++i) {
            limiter->log(log.logger(), &connection, warn, "burst {}", i);
            quiet->log(log.logger(), &connection, warn, "once {}", i);
        }
        quiet->forget(log.logger(), &connection);
        vyr::transport::flushDueLogLines();
        EXPECT_EQ(log.count(warn, "left out"), 1) << log.dump();
        c.then(limiter);
        EXPECT_EQ(log.count(warn, "3 more lines like \"burst 4\" left out"), 1) << log.dump();
        EXPECT_EQ(log.count(warn, "left out"), 2) << log.dump();
        limiter.reset();
        vyr::transport::flushAllLogLines();
        EXPECT_EQ(log.count(warn, "left out"), 2) << "told once\n" << log.dump();
    }
}

// The transports tell what their limiters left out once its second is over, in their
// service pass, without waiting for another line of the kind: the lines of a transport's
// own peers, and the lines of connection attempts (here, for wss, on a machine without
// root certificates), which are counted across transports since each attempt has a
// transport of its own.
TEST(LogLimiter, TransportsTellCountsWhenTheSecondIsOver) {
    EnvVar noFile("SSL_CERT_FILE", "/nonexistent/roots.pem");
    EnvVar noDir("SSL_CERT_DIR", "/nonexistent");
    LogCapture log;  // the transports' logger
    WsPeer server;
    server.bind("ws://127.0.0.1:" + std::to_string(vyr::test::freePort()) + "/ws");
    const std::string refused = "127.0.0.1:" + std::to_string(vyr::test::freePort()) + "/ws";
    const int times = 40;
    int unknown = 0;
    const auto attempt = [&](const std::string& scheme) {
        WsPeer client;
        client.connect(scheme + "://" + refused);
        vyr::test::pumpUntil({&client}, [&] { return client.getState() != vyr::transport::connecting; });
    };
    struct Case {
        const char* name;
        spdlog::level::level_enum level;
        const char* line;
        std::function<void()> once;
    } cases[] = {
        {"a send to an unknown connection", err, "priv send : peer not found",
         [&] { server.sendTo(&unknown, reinterpret_cast<const uint8_t*>("x"), 1); }},
        {"a connection attempt, each by a new transport", info, "connecting to host '127.0.0.1'",
         [&] { attempt("ws"); }},
        {"no root certificates, at each wss attempt", err, "Error loading Windwos Certificates",
         [&] { attempt("wss"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int written = log.count(c.level, c.line), told = log.told(c.level, c.line);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < times; ++i) c.once();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A few lines a second at most, and the counts (a window may begin before the
        // first of these).
        EXPECT_LE(log.count(c.level, c.line) - written,
                  static_cast<int>((LogLimiter::linesPerWindow + 1) * (seconds + 2)))
            << seconds << " s\n" << log.dump();

        vyr::test::pumpFor({&server}, std::chrono::milliseconds(1300));  // past the window
        EXPECT_EQ(log.told(c.level, c.line) - told, times) << log.dump();
        EXPECT_GE(log.count(c.level, std::string("more lines like \"") + c.line), 1) << log.dump();
    }
}

}  // namespace
