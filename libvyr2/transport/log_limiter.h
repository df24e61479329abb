#pragma once

// Log lines that a peer's messages cause, a few a second at most: past that, lines of
// the same kind about the same connection are only counted, and one line later tells
// how many were left out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "transport/peer_text.h"

namespace vyr {
namespace transport {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Lines of one kind about one connection written in one window.
    static constexpr unsigned linesPerWindow = 5;
    static constexpr Clock::duration window = std::chrono::seconds(1);
    // The text of the "left out" line: the count and the last line written of that kind.
    static constexpr const char* leftOutText = "{} more lines like \"{}\" left out";

    // Writes the line unless `connection` has had its share of lines of this kind (its
    // call site, known by `format`) in the current window. A line left out costs no
    // formatting.
    template <typename... Args>
    void log(const std::shared_ptr<spdlog::logger>& logger, void* connection, spdlog::level::level_enum level,
             fmt::format_string<Args...> format, Args&&... args) {
        if (!logger || !logger->should_log(level)) return;
        Kind* kind = admit(*logger, connection, static_cast<fmt::string_view>(format).data(), level);
        if (!kind) return;
        std::string text = fmt::format(format, std::forward<Args>(args)...);
        logger->log(level, "{}", text);
        remember(*kind, std::move(text));
    }

    // Writes the "left out" lines whose window is over. Cheap while none waits.
    void flushDue(const std::shared_ptr<spdlog::logger>& logger) {
        if (pending_ && logger && Clock::now() >= nextDue_) flush(*logger);
    }

    // The connection is gone: its "left out" lines are written, its counts dropped.
    void forget(const std::shared_ptr<spdlog::logger>& logger, void* connection);

    // Connections with counts kept (for tests).
    size_t size() const { return connections_.size(); }
    // Whether some "left out" line waits to be written.
    bool waiting() const { return pending_ != 0; }

private:
    struct Kind {
        const char* site = nullptr;  // the format text of the call site
        spdlog::level::level_enum level = spdlog::level::info;
        Clock::time_point start;     // of the current window
        unsigned lines = 0;          // written in it
        uint64_t leftOut = 0;
        std::string last;            // the last line written
    };

    Kind* admit(spdlog::logger& logger, void* connection, const char* site, spdlog::level::level_enum level);
    void remember(Kind& kind, std::string text);
    void report(spdlog::logger& logger, Kind& kind);
    // Writes the "left out" lines that are due and drops the counts whose window is over.
    void flush(spdlog::logger& logger);

    static constexpr size_t minPruneAbove = 1024;
    std::unordered_map<void*, std::vector<Kind>> connections_;
    size_t pruneAbove_ = minPruneAbove;
    size_t pending_ = 0;  // kinds with lines left out
    Clock::time_point nextDue_;
};

// A LogLimiter that many objects share, from any thread: lines of one kind that recur
// across the objects' lives (each connection attempt, made by a new transport) are
// counted together.
class SharedLogLimiter {
public:
    template <typename... Args>
    void log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
             fmt::format_string<Args...> format, Args&&... args) {
        if (!logger || !logger->should_log(level)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        limiter_.log(logger, this, level, format, std::forward<Args>(args)...);
        waiting_.store(limiter_.waiting(), std::memory_order_relaxed);
    }

    // Writes the "left out" lines whose window is over. Cheap while none waits.
    void flushDue(const std::shared_ptr<spdlog::logger>& logger) {
        if (!waiting_.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        limiter_.flushDue(logger);
        waiting_.store(limiter_.waiting(), std::memory_order_relaxed);
    }

private:
    std::mutex mutex_;
    LogLimiter limiter_;
    std::atomic<bool> waiting_{false};
};

// The lines of client connection attempts, and those that each connection cycle's new
// transports write (set up, established, closed). A device server tries again at once
// while its server is away, each time with a new transport, so they are counted across
// transports.
SharedLogLimiter& connectionAttemptLines();

}  // namespace transport
}  // namespace vyr
