/*
 * Limits how often one call site logs about one connection and later tells how many lines were
 * left out. LogLimiter::log asks admit under the limiter's own mutex; a refused line is only
 * counted, and the limiter then joins a shared list. flushDueLogLines compares the clock with one
 * atomic time and walks that list only once it has passed.
 */
#include "transport/log_limiter.h"

#include <algorithm>
#include <limits>

namespace vyr {
namespace transport {

namespace {

using Clock = LogLimiter::Clock;
constexpr Clock::rep never = std::numeric_limits<Clock::rep>::max();

// The limiters that have left lines out, and the earliest time at which one of their
// "left out" lines is due (never while none waits). The mutex is taken before a
// limiter's own.
struct Enlisted {
    std::mutex mutex;
    std::vector<LogLimiter*> limiters;
    std::atomic<Clock::rep> nextDue{never};

    // Lowers nextDue to `at` unless it is already as early. It takes no lock because admit calls
    // it holding a limiter's mutex, where taking the list's would reverse the lock order.
    void due(Clock::time_point at) {
        const Clock::rep t = at.time_since_epoch().count();
        Clock::rep seen = nextDue.load();
        while (t < seen && !nextDue.compare_exchange_weak(seen, t)) {
        }
    }
};

Enlisted& enlisted() {
    static Enlisted* const all = new Enlisted;  // outlives every limiter
    return *all;
}

}  // namespace

LogLimiter::~LogLimiter() {
    if (enlisted_.load()) {
        Enlisted& all = enlisted();
        // Leaves the list under its mutex first, so that no walk over it can reach a limiter being
        // destroyed.
        std::lock_guard<std::mutex> lock(all.mutex);
        all.limiters.erase(std::find(all.limiters.begin(), all.limiters.end(), this));
    }
    flushAll();
}

void LogLimiter::enlist() {
    Enlisted& all = enlisted();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Asked again under the lock: two threads may both come here, and the destructor would erase
    // only one of two entries.
    if (!enlisted_.load()) {
        all.limiters.push_back(this);
        enlisted_.store(true, std::memory_order_release);
    }
    // flushDueLogLines may have missed what is due while this limiter was not enlisted.
    std::lock_guard<std::mutex> own(mutex_);
    if (pending_) all.due(nextDue_);
}

LogLimiter::Kind* LogLimiter::admit(const std::shared_ptr<spdlog::logger>& logger, void* connection,
                                    const char* site, spdlog::level::level_enum level) {
    const Clock::time_point now = Clock::now();
    auto entry = connections_.find(connection);
    if (entry == connections_.end()) {
        // Connections whose counts are over go before a new one comes.
        if (connections_.size() >= pruneAbove_) flush();
        entry = connections_.emplace(connection, std::vector<Kind>()).first;
    }
    std::vector<Kind>& kinds = entry->second;
    auto it = std::find_if(kinds.begin(), kinds.end(), [site](const Kind& k) { return k.site == site; });
    if (it == kinds.end()) {
        Kind fresh;
        fresh.site = site;
        fresh.level = level;
        fresh.start = now;
        kinds.push_back(std::move(fresh));
        it = kinds.end() - 1;
    }
    Kind& kind = *it;
    // A window starts with a line, not on a fixed beat. Of eight lines at 0 to 0.7 s, five are
    // written and three counted; a line at 1.2 s first reports the three, then starts a new
    // window.
    if (now - kind.start >= window) {
        if (kind.leftOut) report(*kind.logger, kind);
        kind.start = now;
        kind.lines = 0;
    }
    if (kind.lines < linesPerWindow) {
        ++kind.lines;
        return &kind;
    }
    if (kind.leftOut++ == 0) {
        kind.logger = logger;
        const Clock::time_point due = kind.start + window;
        if (pending_++ == 0 || due < nextDue_) nextDue_ = due;
        enlisted().due(due);
    }
    return nullptr;
}

void LogLimiter::remember(Kind& kind, std::string text) {
    text.resize(logLineCut(text, keptLineLength));
    kind.last = std::move(text);
}

// Needs a kind with leftOut above 0, or pending_ would wrap below zero. kind.logger is released
// only after the log call, since `logger` may be the very object it keeps alive.
void LogLimiter::report(spdlog::logger& logger, Kind& kind) {
    logger.log(kind.level, leftOutText, kind.leftOut, kind.last);
    kind.leftOut = 0;
    kind.logger.reset();
    --pending_;
}

void LogLimiter::flush() {
    const Clock::time_point now = Clock::now();
    bool due = false;
    for (auto c = connections_.begin(); c != connections_.end();) {
        std::vector<Kind>& kinds = c->second;
        for (auto k = kinds.begin(); k != kinds.end();) {
            if (now - k->start >= window) {
                if (k->leftOut) report(*k->logger, *k);
                k = kinds.erase(k);
                continue;
            }
            if (k->leftOut) {
                const Clock::time_point at = k->start + window;
                // The first waiting kind replaces the old nextDue_, which may belong to one
                // already reported; later kinds only lower it.
                if (!due || at < nextDue_) nextDue_ = at;
                due = true;
            }
            ++k;
        }
        c = kinds.empty() ? connections_.erase(c) : std::next(c);
    }
    // Doubling what is left keeps these full scans rare as connections grow: 3000 left give 6000,
    // 100 left give 1024.
    pruneAbove_ = std::max(minPruneAbove, 2 * connections_.size());
}

void LogLimiter::flushDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ && Clock::now() >= nextDue_) flush();
    // flushDueLogLines cleared the shared time before this call, so a limiter with lines still
    // waiting enters its own again.
    if (pending_) enlisted().due(nextDue_);
}

void LogLimiter::flushAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_)
        for (Kind& kind : connection.second)
            if (kind.leftOut) report(*kind.logger, kind);
}

void LogLimiter::forget(const std::shared_ptr<spdlog::logger>& logger, void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = connections_.find(connection);
    if (c == connections_.end()) return;
    for (Kind& kind : c->second) {
        if (!kind.leftOut) continue;
        if (logger) {
            report(*logger, kind);
        } else {
            --pending_;
        }
    }
    // A new connection may get the same address, and would otherwise inherit these counts.
    connections_.erase(c);
}

size_t LogLimiter::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool LogLimiter::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_ != 0;
}

void flushDueLogLines() {
    Enlisted& all = enlisted();
    const Clock::rep due = all.nextDue.load(std::memory_order_relaxed);
    if (due == never || Clock::now().time_since_epoch().count() < due) return;
    std::lock_guard<std::mutex> lock(all.mutex);
    // Cleared before the walk: done afterwards, it would wipe out times that flushDue or a
    // concurrent admit enters meanwhile.
    all.nextDue.store(never);
    for (LogLimiter* limiter : all.limiters) limiter->flushDue();
}

void flushAllLogLines() {
    Enlisted& all = enlisted();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (LogLimiter* limiter : all.limiters) limiter->flushAll();
}

SharedLogLimiter& connectionAttemptLines() {
    static SharedLogLimiter* const lines = new SharedLogLimiter;  // outlives every transport
    return *lines;
}

}  // namespace transport
}  // namespace vyr
