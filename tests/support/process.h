#pragma once

// Child processes for end-to-end tests: routers, device servers, node drivers.
//
//   vyr::test::Process router(binaryDir() + "/router/vyr_router", {"--port", std::to_string(port)});
//   ASSERT_TRUE(router.waitForPort(port)) << router.output();
//   vyr::test::Process js("node", {nodeScript("client.js"), url, "realm1", script});
//   auto line = js.waitForStdoutLine("\"event\"");
//   EXPECT_EQ(js.waitExit(), 0) << js.output();
//
// Every child runs in its own process group. The destructor kills that group with
// SIGKILL and reaps the child, so a failing test leaves nothing running; a child also
// gets SIGKILL when the thread that started it ends (so start children from the test's
// own thread, not from a short-lived helper thread).

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vyr {
namespace test {

using std::chrono::milliseconds;

// Root of the source tree and of the build tree (VYR_SOURCE_DIR / VYR_BINARY_DIR,
// which CTest sets; the configure-time paths when the test runs by hand).
std::string sourceDir();
std::string binaryDir();

// Path of a built program in programs/.
std::string program(const std::string& name);

// Path of a driver script in tests/js/.
std::string nodeScript(const std::string& name);

// Whether `npm ci` has run in tests/js (autobahn and ws are installed).
bool haveNodeModules();

// Connects to 127.0.0.1:port until it succeeds or the timeout passes.
bool waitForPort(int port, milliseconds timeout = milliseconds(10000));

// Descriptors that the process `pid` holds open (from /proc), -1 when they cannot be read;
// with `below`, only those numbered below it (what counts against a limit of that many).
int descriptorCount(pid_t pid, int below = INT_MAX);

struct ProcessOptions {
    // Added to (or replacing in) the test's own environment.
    std::map<std::string, std::string> env;
    // Working directory of the child; empty keeps the test's.
    std::string workDir;
    // Give the child a pipe as standard input (writeStdin / closeStdin); otherwise /dev/null.
    bool pipeStdin = false;
    // An open descriptor of a network namespace that the child joins before exec
    // (EmulatedWan::netns); -1 keeps the test's. waitForPort() still looks in the test's.
    int netns = -1;
};

class Process {
public:
    // Starts `program` (looked up in PATH when it holds no '/') with `args`.
    // Throws std::runtime_error when it cannot be started.
    Process(const std::string& program, const std::vector<std::string>& args,
            const ProcessOptions& options = {});
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Output so far: both streams interleaved as they arrived, or each one alone.
    std::string output() const;
    std::string stdoutText() const;
    std::string stderrText() const;
    // Complete lines (newline seen) of standard output, without the newline.
    std::vector<std::string> stdoutLines() const;

    // Wait until the interleaved output contains the text / matches the pattern.
    // Return early with false once the child has exited and its output is drained.
    bool waitForOutput(const std::string& text, milliseconds timeout = milliseconds(10000));
    bool waitForOutput(const std::regex& pattern, milliseconds timeout = milliseconds(10000));

    // Waits for a complete standard-output line that contains `text`, counting lines from
    // index `fromLine` on; returns the first such line.
    std::optional<std::string> waitForStdoutLine(const std::string& text,
                                                 milliseconds timeout = milliseconds(10000),
                                                 std::size_t fromLine = 0);
    // Hands each complete standard-output line (without its newline) to `take` once, in
    // order, until `take` returns true; returns whether it did in time. Only lines new since
    // the last look are handed over, so a long output costs no more as it grows (`take` is
    // called with the output lock held: it must not call back into this object).
    bool scanStdout(const std::function<bool(const std::string& line)>& take,
                    milliseconds timeout = milliseconds(10000));
    // Waits until standard output holds at least `count` complete lines.
    bool waitForStdoutLines(std::size_t count, milliseconds timeout = milliseconds(10000));
    // Waits until `done` holds for the complete standard-output lines so far (called with
    // the output lock held: it must not call back into this object).
    bool waitForStdout(const std::function<bool(const std::vector<std::string>& lines)>& done,
                       milliseconds timeout = milliseconds(10000));

    // Like vyr::test::waitForPort, but gives up as soon as this child has exited.
    bool waitForPort(int port, milliseconds timeout = milliseconds(10000));

    // Sends a signal to the child alone / to its whole process group.
    void signal(int sig);
    void signalGroup(int sig);

    // Waits for the child to end. Returns its exit code, or minus the signal number when a
    // signal ended it; nothing when it is still running after the timeout.
    std::optional<int> waitExit(milliseconds timeout = milliseconds(10000));
    // Whether the child still runs. Once the child is seen ended (here or by waitExit), the
    // output holds everything it wrote: the reading thread may lag behind the exit.
    bool running();

    // Kills the whole process group with SIGKILL and reaps the child. Until then an ended
    // child stays a zombie, which keeps its process and group ids from being reused.
    void kill();

    void writeStdin(const std::string& data);
    void closeStdin();

private:
    bool waitFor(const std::function<bool()>& done, milliseconds timeout);
    bool reap(bool block);
    void takeLastOutput();
    void readLoop();

    pid_t pid_ = -1;
    std::optional<int> status_;  // decoded exit status once the child has ended
    bool reaped_ = false;         // the zombie is gone (only kill() reaps it)
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string all_;
    std::string out_;
    std::string err_;
    bool drained_ = false;  // both streams reached end of file
    std::thread reader_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to `name` inside the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace test
}  // namespace vyr
