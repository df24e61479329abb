#pragma once

// When a process wrote its log lines, from their "[%H:%M:%S.%e]" stamps, how many lines of a
// kind it told, and how long ago a moment of the test was.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vyr {
namespace test {

// The times (seconds since midnight, from the "[%H:%M:%S.%e]" stamp) of the log lines that
// hold `text`.
inline std::vector<double> logTimes(const std::string& output, const std::string& text) {
    std::vector<double> times;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        int h, m, sec, ms;
        if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &sec, &ms) == 4)
            times.push_back(h * 3600.0 + m * 60.0 + sec + ms / 1000.0);
    }
    return times;
}

// The shortest time between two successive `times`; a day when there are fewer than two.
inline double shortestGap(const std::vector<double>& times) {
    double shortest = 86400;
    for (size_t i = 1; i < times.size(); ++i) shortest = std::min(shortest, times[i] - times[i - 1]);
    return shortest;
}

// Milliseconds since `start`, as a number that test failures print readably.
inline int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Lines of `output` that hold `what`; a line that tells how many lines like it were left
// out counts as that many.
inline int told(const std::string& output, const std::string& what) {
    static const std::regex leftOut("([0-9]+) more lines like \"");
    std::istringstream in(output);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(what) == std::string::npos) continue;
        std::smatch m;
        n += std::regex_search(line, m, leftOut) ? std::stoi(m[1]) : 1;
    }
    return n;
}

}  // namespace test
}  // namespace vyr
