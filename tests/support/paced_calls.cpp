/*
 * Sends calls at a fixed rate through a client's standard input and times the answers from its
 * standard output. A thread runs the loop in run, which alternates between sending what is due and
 * taking new lines; waitAnswered takes lines too, from the test's thread. Each call carries its
 * number as its only argument, and the echoed number leads back to its send time. The mutex guards
 * the times, the summary and the count of lines already taken.
 */
#include "support/paced_calls.h"

#include <algorithm>
#include <cmath>

#include "support/node_peers.h"

namespace vyr {
namespace test {

namespace {
using Clock = std::chrono::steady_clock;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The nearest rank: the smallest value that a share p of them do not exceed.
    const double rank = std::ceil(p * static_cast<double>(values.size()));
    // For four values and p = 0.5 the rank is 2, so the second smallest is returned. The bounds
    // keep p = 0 at the smallest value and p = 1 at the largest.
    return values[std::min(values.size(), std::max<size_t>(1, static_cast<size_t>(rank))) - 1];
}

PacedCalls::PacedCalls(Process& caller, const std::string& procedure, double perSecond)
    : caller_(caller), procedure_(procedure), perSecond_(perSecond) {
    // Started in the body, once the members are initialised, because run uses them at once.
    thread_ = std::thread([this] { run(); });
}

PacedCalls::~PacedCalls() { stop(); }

void PacedCalls::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void PacedCalls::run() {
    const auto start = Clock::now();
    while (!stop_) {
        // Due times count from the start, not from the last call, so a delay does not lower the
        // rate: at 100 a second call 50 is due after 500 ms, and late calls go out back to back.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(sentAt_.size() / perSecond_));
        if (Clock::now() >= due) {
            const Json step = {{"op", "call"}, {"procedure", procedure_}, {"args", {sentAt_.size()}}, {"nowait", true}};
            {
                // Recorded before the write, so that even an immediate answer finds its entry in
                // takeLines.
                std::lock_guard<std::mutex> lock(mutex_);
                sentAt_.push_back(Clock::now());
                waits_.push_back(-1);
                ++summary_.made;
            }
            try {
                caller_.writeStdin(step.dump() + "\n");
            } catch (const std::exception&) {
                return;  // the caller has gone: its calls stay unanswered
            }
            continue;
        }
        // Until the next call is due, or a line comes.
        const size_t lines = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return seen_;
        }();
        // The cast cuts off the fraction of a millisecond; the extra one keeps the loop from
        // spinning with a zero timeout just before the call is due.
        caller_.waitForStdout([&](const std::vector<std::string>& all) { return all.size() > lines; },
                              std::chrono::duration_cast<milliseconds>(due - Clock::now()) + milliseconds(1));
        takeLines();
    }
}

void PacedCalls::takeLines() {
    const std::vector<std::string> lines = caller_.stdoutLines();
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (; seen_ < lines.size(); ++seen_) {
        const Json line = Json::parse(lines[seen_], nullptr, false);
        const std::string kind = line.is_object() ? line.value("kind", "") : "";
        if (kind == "result" && line.value("procedure", "") == procedure_) {
            const Json args = line.value("args", Json());
            // Anything but a single unsigned number becomes an index past the end, which the next
            // check turns down.
            const size_t i = args.is_array() && args.size() == 1 && args[0].is_number_unsigned() ? args[0].get<size_t>()
                                                                                                 : sentAt_.size();
            // A wait of -1 marks a call without an answer, so a second result for the same call is
            // counted as a failure below.
            if (i < sentAt_.size() && waits_[i] < 0) {
                waits_[i] = std::chrono::duration<double>(now - sentAt_[i]).count();
                ++summary_.answered;
                continue;
            }
        }
        if (kind == "result" || kind == "call_error" || kind == "closed") {
            ++summary_.failed;
            summary_.failures += lines[seen_] + "\n";
        }
    }
}

bool PacedCalls::allAnswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return summary_.answered + summary_.failed >= summary_.made;
}

// Covers the calls made so far; while run is still sending, more can follow a true result.
bool PacedCalls::waitAnswered(milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        takeLines();
        if (allAnswered()) return true;
        if (Clock::now() >= end) return false;
        const size_t lines = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return seen_;
        }();
        // The short limit makes the loop look again even when the other thread has already taken
        // the awaited lines.
        caller_.waitForStdout([&](const std::vector<std::string>& all) { return all.size() > lines; },
                              milliseconds(100));
    }
}

PacedCalls::Summary PacedCalls::summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Summary s = summary_;
    for (double w : waits_)
        if (w >= 0) s.waits.push_back(w);
    return s;
}

}  // namespace test
}  // namespace vyr
