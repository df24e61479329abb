/*
 * Starts the peer processes and turns their standard output into JSON values that tests can wait
 * for. Lines pass through parseLine, which marks what is not JSON as discarded, and then
 * jsonMatches, which refuses such values, so log lines mixed into the output do no harm. The start
 * functions pass scripts and calls to the child as one argument of JSON text.
 */
#include "support/node_peers.h"

#include <stdexcept>

namespace vyr {
namespace test {

namespace {

// A line's JSON object; anything else (a log line, a cut line) gives a discarded value.
Json parseLine(const std::string& line) {
    // The check of the first character also keeps out valid JSON that is not an object, such as an
    // array or a number.
    if (line.empty() || line[0] != '{') return Json(Json::value_t::discarded);
    return Json::parse(line, nullptr, false);
}

std::vector<Json> parseLines(const std::vector<std::string>& lines) {
    std::vector<Json> out;
    for (const auto& line : lines) {
        Json j = parseLine(line);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<Json> matching(const std::vector<std::string>& lines, const Json& match) {
    std::vector<Json> out;
    for (auto& j : parseLines(lines))
        if (jsonMatches(j, match)) out.push_back(std::move(j));
    return out;
}

}  // namespace

// Extra fields in `line` are ignored, but only at the top level: {"args": [1]} does not match a
// line whose args are [1, 2]. An empty `match` object fits every object.
bool jsonMatches(const Json& line, const Json& match) {
    if (!line.is_object() || !match.is_object()) return false;
    for (auto it = match.begin(); it != match.end(); ++it) {
        auto found = line.find(it.key());
        if (found == line.end() || *found != it.value()) return false;
    }
    return true;
}

std::vector<Json> jsonLines(const Process& p) { return parseLines(p.stdoutLines()); }

std::optional<Json> waitForJson(Process& p, const Json& match, milliseconds timeout, std::size_t index) {
    std::optional<Json> found;
    std::size_t seen = 0;
    p.scanStdout(
        [&](const std::string& line) {
            Json j = parseLine(line);
            // Only a matching line reaches seen++, so `index` counts matches, not lines. With
            // index 1 the first match compares 0 < 1 and is passed over, and the second compares 1
            // < 1 and is taken.
            if (!jsonMatches(j, match) || seen++ < index) return false;
            found = std::move(j);
            return true;
        },
        timeout);
    return found;
}

std::vector<Json> waitForJsonCount(Process& p, const Json& match, std::size_t count, milliseconds timeout) {
    std::size_t found = 0;
    p.scanStdout([&](const std::string& line) { return jsonMatches(parseLine(line), match) && ++found >= count; },
                 timeout);
    // Reads the output afresh instead of collecting during the scan, so the result can hold more
    // than `count` lines when further matches have come in.
    return matching(p.stdoutLines(), match);
}

std::unique_ptr<Process> startNode(const std::string& script, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
    // Checked before the start, so that a missing install gives this message and not a failed wait
    // for output later.
    if (!haveNodeModules())
        throw std::runtime_error("Node packages missing: run `npm ci` in " + sourceDir() + "/tests/js");
    std::vector<std::string> all{nodeScript(script)};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>("node", all, options);
}

std::unique_ptr<Process> startAuthRouter(int port, const std::vector<std::string>& args,
                                         const ProcessOptions& options) {
    std::vector<std::string> all{"--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    auto router = startNode("auth_router.js", all, options);
    // The exception carries the router's output, since the process itself is given up when this
    // throws.
    if (!waitForJson(*router, {{"kind", "listening"}}, milliseconds(60000)))
        throw std::runtime_error("auth_router.js did not start: " + router->output());
    return router;
}

std::unique_ptr<Process> startClient(const std::string& url, const std::string& realm, const Json& script) {
    return startNode("client.js", {url, realm, script.dump()});
}

std::unique_ptr<Process> startPythonCaller(const std::string& url, const std::string& realm, const Json& calls) {
    // Debian's interpreter, which has the Debian package, whatever else comes first in PATH.
    return std::make_unique<Process>("/usr/bin/python3",
                                     std::vector<std::string>{sourceDir() + "/tests/py/caller.py", url, realm,
                                                              calls.dump()});
}

}  // namespace test
}  // namespace vyr
