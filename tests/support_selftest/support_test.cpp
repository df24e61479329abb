#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ports.h"
#include "support/process.h"

using namespace vyr::test;
using std::chrono::milliseconds;

namespace {

// State letter and start time of a process ('\0' when there is none).
struct ProcState {
    char state = '\0';
    unsigned long long start = 0;
};

ProcState procState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return {};
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    if (close == std::string::npos || content.size() <= close + 2) return {};
    std::istringstream fields(content.substr(close + 2));
    ProcState st;
    fields >> st.state;
    std::string skip;
    for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4 to 21
    fields >> st.start;                          // field 22
    return st;
}

// Gone, a zombie waiting for its new parent to reap it, or its id already taken by
// another process (ids are reused soon on a busy machine).
bool processDead(pid_t pid, const ProcState& was) {
    ProcState now = procState(pid);
    return now.state == '\0' || now.state == 'Z' || now.start != was.start;
}

bool becomesDead(pid_t pid, const ProcState& was) {
    for (int i = 0; i < 3000; ++i) {
        if (processDead(pid, was)) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(Process, ReportsExitCodeSignalAndStillRunning) {
    Process exits("sh", {"-c", "exit 3"});
    EXPECT_EQ(exits.waitExit(), 3);
    EXPECT_EQ(exits.waitExit(), 3);  // asking twice keeps the status

    // A signal that the test ignores is not ignored by its children.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &old);
    Process sleeper("sleep", {"300"});
    ::sigaction(SIGTERM, &old, nullptr);
    EXPECT_TRUE(sleeper.running());
    EXPECT_EQ(sleeper.waitExit(milliseconds(50)), std::nullopt);
    sleeper.signal(SIGTERM);
    EXPECT_EQ(sleeper.waitExit(), -SIGTERM);
    EXPECT_FALSE(sleeper.running());
}

TEST(Process, DestructionKillsTheWholeGroup) {
    pid_t child, grandchild;
    ProcState childWas, grandchildWas;
    {
        Process shell("sh", {"-c", "sleep 300 & echo $!; wait"});
        auto line = shell.waitForStdoutLine("");
        ASSERT_TRUE(line) << shell.output();
        child = shell.pid();
        grandchild = std::stoi(*line);
        childWas = procState(child);
        grandchildWas = procState(grandchild);
        EXPECT_FALSE(processDead(grandchild, grandchildWas));
    }
    EXPECT_TRUE(processDead(child, childWas));
    EXPECT_TRUE(becomesDead(grandchild, grandchildWas));
}

// A child that has ended stays a zombie until the object reaps it: its id, which is also
// the id of its group, goes to no other process meanwhile, so the group kill reaches
// only what the child left behind.
TEST(Process, EndedChildKeepsItsIdUntilDestruction) {
    pid_t grandchild;
    ProcState grandchildWas;
    {
        Process shell("sh", {"-c", "sleep 300 & echo $!"});
        ASSERT_EQ(shell.waitExit(), 0) << shell.output();
        auto line = shell.waitForStdoutLine("");
        ASSERT_TRUE(line) << shell.output();
        grandchild = std::stoi(*line);
        grandchildWas = procState(grandchild);
        ProcState child = procState(shell.pid());
        EXPECT_EQ(child.state, 'Z');
        EXPECT_FALSE(shell.running());
        EXPECT_EQ(shell.waitExit(), 0);
        EXPECT_EQ(procState(shell.pid()).start, child.start);
        EXPECT_FALSE(processDead(grandchild, grandchildWas));
        shell.kill();
        ProcState after = procState(shell.pid());  // gone, or the id of a newer process
        EXPECT_TRUE(after.state == '\0' || after.start != child.start) << after.state;
        EXPECT_EQ(shell.waitExit(), 0);  // the status stays after the reaping
        shell.kill();                    // and a second kill touches nothing
    }
    EXPECT_TRUE(becomesDead(grandchild, grandchildWas));
}

TEST(Process, SeparatesAndInterleavesStreams) {
    Process p("sh", {"-c", "echo one; echo two >&2; printf 'three\\r\\nfour'"});
    ASSERT_EQ(p.waitExit(), 0);
    ASSERT_TRUE(p.waitForOutput("four"));
    EXPECT_EQ(p.stdoutText(), "one\nthree\r\nfour");
    EXPECT_EQ(p.stderrText(), "two\n");
    EXPECT_EQ(p.stdoutLines(), (std::vector<std::string>{"one", "three"}));
    EXPECT_TRUE(p.waitForOutput(std::regex("t[a-z]o")));
    EXPECT_EQ(p.waitForStdoutLine("e", milliseconds(1000), 1), "three");
    // The output is complete and the child gone: waiting for more gives up.
    EXPECT_FALSE(p.waitForOutput("never printed", milliseconds(60000)));
    EXPECT_FALSE(p.waitForStdoutLine("four", milliseconds(60000)));
}

// A test that waits "until the line came or the child ended" and then reads the output
// must find everything the child wrote, also when the reading thread lags behind (the
// last 64 KiB are still in the pipe when the child exits).
TEST(Process, OutputIsCompleteOnceTheChildIsSeenEnded) {
    for (int i = 0; i < 50; ++i) {
        Process p("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; echo; echo done"});
        while (p.running()) {
        }
        EXPECT_EQ(p.stdoutText().size(), 300006u) << "run " << i;
        EXPECT_EQ(p.stdoutLines().back(), "done");
    }
}

TEST(Process, FindsTextSplitAcrossReads) {
    Process p("sh", {"-c", "printf 'ab'; sleep 0.2; printf 'cd\\nx'; sleep 0.2; printf 'yz\\n'; sleep 300"});
    EXPECT_TRUE(p.waitForOutput("bcd")) << p.output();
    EXPECT_EQ(p.waitForStdoutLine("xyz"), "xyz") << p.output();
    EXPECT_EQ(p.waitForStdoutLine("abcd"), "abcd") << p.output();
}

TEST(Process, PassesEnvironmentWorkDirAndStdin) {
    TempDir dir;
    ProcessOptions opts;
    opts.env = {{"VYR_PROBE", "hello world"}, {"HOME", "/nowhere"}};
    opts.workDir = dir.path();
    opts.pipeStdin = true;
    Process p("sh", {"-c", "echo \"$VYR_PROBE|$HOME|$(pwd)\"; cat"}, opts);
    p.writeStdin("from stdin\n");
    p.closeStdin();
    ASSERT_EQ(p.waitExit(), 0) << p.output();
    p.waitForOutput("from stdin");
    auto lines = p.stdoutLines();
    ASSERT_EQ(lines.size(), 2u) << p.output();
    EXPECT_EQ(lines[0], "hello world|/nowhere|" + std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(lines[1], "from stdin");
}

TEST(Process, WritingToAGoneChildThrowsInsteadOfKillingTheTest) {
    ProcessOptions opts;
    opts.pipeStdin = true;
    Process p("true", {}, opts);
    ASSERT_EQ(p.waitExit(), 0);
    EXPECT_THROW(p.writeStdin("x"), std::runtime_error);
}

TEST(Process, MissingProgramThrows) {
    EXPECT_THROW(Process("/nonexistent/vyr-no-such-program", {}), std::runtime_error);
    EXPECT_THROW(Process("vyr-no-such-program-in-path", {}), std::runtime_error);
}

TEST(Support, WaitForPortSeesAListener) {
    int port = freePort();
    EXPECT_FALSE(waitForPort(port, milliseconds(100)));

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_TRUE(waitForPort(port, milliseconds(2000)));
    ::close(fd);

    // A child that exits without listening ends the wait.
    Process p("true", {});
    EXPECT_FALSE(p.waitForPort(port, milliseconds(60000)));
}

// The ports that freePort() hands out stay claimed while this process lives: another
// process asking for a port passes them over.
TEST(Support, FreePortsAreClaimedForTheTestProcess) {
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) ports.insert(freePort());
    EXPECT_EQ(ports.size(), 20u);
    int low = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    for (int port : ports) {
        EXPECT_LT(port, low);  // never one that the system hands out by itself
        Process other("flock", {"-n", "/tmp/vyr-test-ports/" + std::to_string(port), "true"});
        EXPECT_EQ(other.waitExit(milliseconds(60000)), 1) << "port " << port << " not claimed";
    }
}

TEST(Support, TempDirIsRemovedWithItsContents) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        std::string file = dir.write("sub.txt", "content");
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "content");
        std::filesystem::create_directory(dir.file("nested"));
        dir.write("nested/x", "y");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Support, DirectoriesPointAtTheTrees) {
    EXPECT_TRUE(std::filesystem::exists(sourceDir() + "/tests/support/process.h"));
    EXPECT_TRUE(std::filesystem::exists(binaryDir() + "/CMakeCache.txt"));
    EXPECT_EQ(nodeScript("client.js"), sourceDir() + "/tests/js/client.js");
}
