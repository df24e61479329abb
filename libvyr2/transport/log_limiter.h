#pragma once

// Log lines that a peer's messages cause, a few a second at most: past that, lines of
// the same kind about the same connection are only counted, and one line tells how many
// were left out once their second is over (flushDueLogLines, which every transport's
// service pass calls), when the connection goes, when the limiter goes, or when the
// program ends (flushAllLogLines).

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

// A limiter may be used from any thread.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Lines of one kind about one connection written in one window.
    static constexpr unsigned linesPerWindow = 5;
    static constexpr Clock::duration window = std::chrono::seconds(1);
    // The text of the "left out" line: the count and the start of the last line written
    // of that kind (keptLineLength bytes at most, cut between characters).
    static constexpr const char* leftOutText = "{} more lines like \"{}\" left out";
    static constexpr size_t keptLineLength = 200;

    LogLimiter() = default;
    // Writes the "left out" lines that wait.
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Writes the line unless `connection` has had its share of lines of this kind (its
    // call site, known by `format`) in the current window. A line left out costs no
    // formatting.
    template <typename... Args>
    void log(const std::shared_ptr<spdlog::logger>& logger, void* connection, spdlog::level::level_enum level,
             fmt::format_string<Args...> format, Args&&... args) {
        if (!logger || !logger->should_log(level)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Kind* kind = admit(logger, connection, static_cast<fmt::string_view>(format).data(), level);
            if (kind) {
                std::string text = fmt::format(format, std::forward<Args>(args)...);
                logger->log(level, "{}", text);
                remember(*kind, std::move(text));
                return;
            }
        }
        if (!enlisted_.load(std::memory_order_acquire)) enlist();
    }

    // Writes the "left out" lines whose window is over.
    void flushDue();
    // Writes every "left out" line that waits, whatever its window.
    void flushAll();

    // The connection is gone: its "left out" lines are written, its counts dropped.
    void forget(const std::shared_ptr<spdlog::logger>& logger, void* connection);

    // Connections with counts kept (for tests).
    size_t size() const;
    // Whether some "left out" line waits to be written.
    bool waiting() const;

private:
    struct Kind {
        const char* site = nullptr;  // the format text of the call site
        spdlog::level::level_enum level = spdlog::level::info;
        std::shared_ptr<spdlog::logger> logger;  // of the lines left out
        Clock::time_point start;     // of the current window
        unsigned lines = 0;          // written in it
        uint64_t leftOut = 0;
        std::string last;            // the start of the last line written
    };

    Kind* admit(const std::shared_ptr<spdlog::logger>& logger, void* connection, const char* site,
                spdlog::level::level_enum level);
    void remember(Kind& kind, std::string text);
    void report(spdlog::logger& logger, Kind& kind);
    // Writes the "left out" lines that are due and drops the counts whose window is over.
    void flush();
    // Joins the limiters whose "left out" lines flushDueLogLines writes.
    void enlist();

    static constexpr size_t minPruneAbove = 1024;
    mutable std::mutex mutex_;
    std::unordered_map<void*, std::vector<Kind>> connections_;
    size_t pruneAbove_ = minPruneAbove;
    size_t pending_ = 0;  // kinds with lines left out
    Clock::time_point nextDue_;
    std::atomic<bool> enlisted_{false};
};

// Writes the "left out" lines whose window is over, of every limiter. Cheap while none is
// due; the transports call it in their service pass.
void flushDueLogLines();
// Writes every "left out" line that waits, of every limiter: before the program ends.
void flushAllLogLines();

// A LogLimiter that many objects share: lines of one kind that recur across the objects'
// lives (each connection attempt, made by a new transport) are counted together.
class SharedLogLimiter {
public:
    template <typename... Args>
    void log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
             fmt::format_string<Args...> format, Args&&... args) {
        limiter_.log(logger, this, level, format, std::forward<Args>(args)...);
    }

private:
    LogLimiter limiter_;
};

// The lines of client connection attempts, and those that each connection cycle's new
// transports write (set up, established, closed). A device server tries again at once
// while its server is away, each time with a new transport, so they are counted across
// transports.
SharedLogLimiter& connectionAttemptLines();

}  // namespace transport
}  // namespace vyr
