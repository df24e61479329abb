#pragma once

// What the SDK stand-ins share: reading their script file and recording the calls made to them.

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyr {
namespace script_file {

// The whole file at `path`; nothing when it cannot be opened or read.
std::optional<std::string> read(const char* path);

// Hands the text of the file that the environment variable `variable` names to `load`;
// nothing when the variable is unset or empty. A file that cannot be read, or that `load`
// throws on, is said on stderr as "<variable> <path>: <reason>".
void loadFromEnvironment(const char* variable, const std::function<void(const std::string&)>& load);

// The text of a script line after its directive word, to the end of the line and without the
// blanks around it, so that a path may hold blanks and '#'; empty when there is none.
std::string rest(const std::string& line, const std::string& directive);

// The calls made to a stand-in: kept for a test that scripted it in-process, and appended to
// the trace file that the script names.
class CallLog {
public:
    // Starts a new record in memory.
    void keep();
    // Appends the calls from now on to the file at `path`; none when it is empty.
    void traceTo(const std::string& path);
    void note(const std::string& line);
    const std::vector<std::string>& calls() const { return calls_; }

private:
    bool keep_ = false;
    std::vector<std::string> calls_;
    std::ofstream trace_;
};

}  // namespace script_file
}  // namespace vyr
