#include "transport/log_limiter.h"

#include <algorithm>

namespace vyr {
namespace transport {

namespace {

// What a "left out" line quotes of the last line written.
constexpr size_t keptLineLength = 200;

}  // namespace

LogLimiter::Kind* LogLimiter::admit(spdlog::logger& logger, void* connection, const char* site,
                                    spdlog::level::level_enum level) {
    const Clock::time_point now = Clock::now();
    auto entry = connections_.find(connection);
    if (entry == connections_.end()) {
        // Connections whose counts are over go before a new one comes.
        if (connections_.size() >= pruneAbove_) flush(logger);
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
    if (now - kind.start >= window) {
        if (kind.leftOut) report(logger, kind);
        kind.start = now;
        kind.lines = 0;
    }
    if (kind.lines < linesPerWindow) {
        ++kind.lines;
        return &kind;
    }
    if (kind.leftOut++ == 0) {
        const Clock::time_point due = kind.start + window;
        if (pending_++ == 0 || due < nextDue_) nextDue_ = due;
    }
    return nullptr;
}

void LogLimiter::remember(Kind& kind, std::string text) {
    if (text.size() > keptLineLength) text.resize(keptLineLength);
    kind.last = std::move(text);
}

void LogLimiter::report(spdlog::logger& logger, Kind& kind) {
    logger.log(kind.level, leftOutText, kind.leftOut, kind.last);
    kind.leftOut = 0;
    --pending_;
}

void LogLimiter::flush(spdlog::logger& logger) {
    const Clock::time_point now = Clock::now();
    bool due = false;
    for (auto c = connections_.begin(); c != connections_.end();) {
        std::vector<Kind>& kinds = c->second;
        for (auto k = kinds.begin(); k != kinds.end();) {
            if (now - k->start >= window) {
                if (k->leftOut) report(logger, *k);
                k = kinds.erase(k);
                continue;
            }
            if (k->leftOut) {
                const Clock::time_point at = k->start + window;
                if (!due || at < nextDue_) nextDue_ = at;
                due = true;
            }
            ++k;
        }
        c = kinds.empty() ? connections_.erase(c) : std::next(c);
    }
    pruneAbove_ = std::max(minPruneAbove, 2 * connections_.size());
}

SharedLogLimiter& connectionAttemptLines() {
    static SharedLogLimiter* const lines = new SharedLogLimiter;  // outlives every transport
    return *lines;
}

void LogLimiter::forget(const std::shared_ptr<spdlog::logger>& logger, void* connection) {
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
    connections_.erase(c);
}

}  // namespace transport
}  // namespace vyr
