#pragma once

// The Node peers in tests/js and the autobahn-python caller in tests/py, started as child
// processes, and their JSON-line output.
//
//   auto router = startAuthRouter(port, {"--method", "wampcra", "--secret", "s3"});
//   ... join with the client under test ...
//   auto auth = waitForJson(*router, {{"kind", "authenticate"}});
//   EXPECT_EQ((*auth)["valid"], true);
//
//   auto js = startClient(url, "realm1", Json::array({
//       {{"op", "subscribe"}, {"topic", "t"}}, {{"op", "wait"}, {"for", "event"}}}));
//   auto event = waitForJson(*js, {{"kind", "event"}, {"topic", "t"}});
//
// Values in the lines use the notation of tests/js/lib/msgpack.js: integers as JSON
// numbers, {"$float32": x}, {"$float64": x}, {"$bin": "hex"}, {"$int": "big"}.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace vyr {
namespace test {

using Json = nlohmann::json;

// Whether every field of `match` is present in `line` with an equal value.
bool jsonMatches(const Json& line, const Json& match);

// The standard-output lines of `p` that are JSON objects, parsed; other lines are skipped.
std::vector<Json> jsonLines(const Process& p);

// Waits for the `index`-th (from 0) JSON line that matches `match`.
std::optional<Json> waitForJson(Process& p, const Json& match, milliseconds timeout = milliseconds(10000),
                                std::size_t index = 0);
// Waits until `count` JSON lines match; returns all that match by then (fewer on timeout).
std::vector<Json> waitForJsonCount(Process& p, const Json& match, std::size_t count,
                                   milliseconds timeout = milliseconds(10000));

// `node tests/js/<script> args...`. Throws when the Node packages are not installed.
std::unique_ptr<Process> startNode(const std::string& script, const std::vector<std::string>& args,
                                   const ProcessOptions& options = {});

// tests/js/auth_router.js on 127.0.0.1:port with the given options, once it listens.
// Throws when it does not come up. With `options.pipeStdin` it takes commands (writeStdin).
std::unique_ptr<Process> startAuthRouter(int port, const std::vector<std::string>& args = {},
                                         const ProcessOptions& options = {});

// tests/js/client.js joining `realm` at `url` and running `script` (an array of steps or
// an object with "steps"); see the top of client.js for the steps and the lines it prints.
std::unique_ptr<Process> startClient(const std::string& url, const std::string& realm, const Json& script);

// tests/py/caller.py on Debian's python3-autobahn, joining `realm` at `url` and making
// `calls` (an array of {"procedure": P, "args": [...]}) one after the other; see the top of
// caller.py for the lines it prints. Autobahn-python refuses messages that break WAMP's
// rules (an error URI with blanks, for one) by dropping the connection.
std::unique_ptr<Process> startPythonCaller(const std::string& url, const std::string& realm, const Json& calls);

}  // namespace test
}  // namespace vyr
