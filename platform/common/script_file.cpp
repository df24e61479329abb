/*
 * Loads a script file named by an environment variable and records calls in memory, in a trace
 * file, or both. A load that fails with a std::exception ends as a line on stderr and does not
 * reach the caller. The two records are switched on separately, by keep and by a non-empty path to
 * traceTo.
 */
#include "script_file.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace vyr {
namespace script_file {

std::optional<std::string> read(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return text;
}

void loadFromEnvironment(const char* variable, const std::function<void(const std::string&)>& load) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    try {
        const std::optional<std::string> text = read(path);
        if (!text) throw std::invalid_argument("cannot be read");
        load(*text);
    } catch (const std::exception& e) {
        std::cerr << variable << " " << path << ": " << e.what() << std::endl;
    }
}

std::string rest(const std::string& line, const std::string& directive) {
    static const char* const kBlanks = " \t\r\v\f";
    const size_t word = line.find(directive);
    if (word == std::string::npos) return {};
    const size_t at = line.find_first_not_of(kBlanks, word + directive.size());
    if (at == std::string::npos) return {};
    // For "trace  /tmp/a b " the text starts at 7 and its last character is at 14, so 8 characters
    // remain: "/tmp/a b".
    return line.substr(at, line.find_last_not_of(kBlanks) + 1 - at);
}

void CallLog::keep() {
    calls_.clear();
    keep_ = true;
}

void CallLog::traceTo(const std::string& path) {
    trace_.close();
    if (!path.empty()) trace_.open(path, std::ios::app);
}

void CallLog::note(const std::string& line) {
    if (keep_) calls_.push_back(line);
    // std::endl flushes each line, so the trace is complete up to the last call even if the
    // process dies.
    if (trace_.is_open()) trace_ << line << std::endl;
}

}  // namespace script_file
}  // namespace vyr
