/*
 * Runs a program as a child in a process group of its own and lets a test watch its output, feed
 * its input and see its exit. A reader thread moves both output pipes into buffers under mutex_
 * and signals changed_; the waiting methods sleep on that condition and test the buffers again
 * after each change. The exit status is first only looked at, and the child's id is released in
 * kill(), which the destructor calls too. Helpers for paths, port polling and temporary
 * directories stand beside it.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vyr {
namespace test {

namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

// Leaves -1 behind, so closing twice does no harm.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool connectOnce(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Writes the whole buffer, retrying on EINTR; false on any other failure.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Text after the last line feed is left out, as its line may still grow: "a\r\nb\nc" gives "a" and
// "b".
std::vector<std::string> completeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

}  // namespace

std::string sourceDir() { return envOr("VYR_SOURCE_DIR", VYR_DEFAULT_SOURCE_DIR); }
std::string binaryDir() { return envOr("VYR_BINARY_DIR", VYR_DEFAULT_BINARY_DIR); }
std::string program(const std::string& name) { return binaryDir() + "/programs/" + name; }
std::string nodeScript(const std::string& name) { return sourceDir() + "/tests/js/" + name; }

bool haveNodeModules() {
    std::error_code ec;
    const std::string modules = sourceDir() + "/tests/js/node_modules/";
    return std::filesystem::exists(modules + "autobahn", ec) && std::filesystem::exists(modules + "ws", ec);
}

bool waitForPort(int port, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The port is tried before the clock is looked at, so even a zero timeout makes one attempt.
    for (;;) {
        if (connectOnce(port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// Returns -1 when the directory cannot be opened, such as for a process that is gone. Asked about
// the calling process, it also counts the descriptor that opendir itself uses, if that lies under
// `below`.
int descriptorCount(pid_t pid, int below) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) < below) ++n;
    closedir(dir);
    return n;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argStore;
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    // The pointers are taken once argStore is complete, since a growing vector moves its strings
    // and would leave them dangling.
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        // An inherited variable that the options override is dropped, so that the child finds the
        // name only once.
        if (options.env.count(key) == 0) envStore.push_back(entry);
    }
    for (auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // failPipe carries the errno of a failed start back to this constructor, and wake ends the
    // reader thread. All are close-on-exec, so the program keeps only the copies that dup2 puts on
    // 0, 1 and 2.
    int in[2] = {-1, -1}, out[2], err[2], failPipe[2], wake[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(failPipe, O_CLOEXEC) != 0 ||
        ::pipe2(wake, O_CLOEXEC) != 0 || (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0))
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    int devNull = options.pipeStdin ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    const int netns = options.netns;
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        ::setpgid(0, 0);
        // Dies with the test even when the test itself crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would follow, so the
        // changed parent id is checked here. Linux ties that signal to the thread that forked: a
        // Process must be made on a thread that outlives its use.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec as well, so signals blocked in the calling thread would
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec: give the child the defaults.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        ::dup2(options.pipeStdin ? in[0] : devNull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int e = 0;
        // Any failure up to and including exec ends in the same errno report; a successful exec
        // never returns here.
        if ((netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) || (workDir && ::chdir(workDir) != 0)) {
            e = errno;
        } else {
            ::execvpe(argv[0], argv.data(), envp.data());
            e = errno;
        }
        ssize_t ignored = ::write(failPipe[1], &e, sizeof(e));
        (void)ignored;
        ::_exit(127);
    }
    // Also from this side, so that a group kill right after construction cannot miss it.
    ::setpgid(pid, pid);
    pid_ = pid;
    if (devNull >= 0) ::close(devNull);
    ::close(out[1]);
    ::close(err[1]);
    ::close(failPipe[1]);
    if (options.pipeStdin) {
        ::close(in[0]);
        stdinFd_ = in[1];
    }
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    // Blocks until the child has started its program or failed. A successful exec closes the last
    // write end and read returns 0; a failure delivers one whole int. This relies on the parent
    // having closed its own write end above.
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(failPipe[0], &childErrno, sizeof(childErrno));
    } while (n < 0 && errno == EINTR);
    ::close(failPipe[0]);
    if (n == static_cast<ssize_t>(sizeof(childErrno))) {
        // The destructor does not run for a constructor that throws, so the child is reaped and
        // the descriptors are closed by hand.
        kill();
        closeFd(stdinFd_);
        closeFd(stdoutFd_);
        closeFd(stderrFd_);
        closeFd(wakeRead_);
        closeFd(wakeWrite_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(childErrno));
    }
    // Started last: the thread uses the descriptors set above, and a throw after this point would
    // destroy a joinable thread, which terminates the program.
    reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
    kill();
    // Output pipes may still be held by a process that left the group; stop reading anyway.
    char c = 0;
    ssize_t ignored = ::write(wakeWrite_, &c, 1);
    (void)ignored;
    // The reader must be gone before the descriptors are closed, or it could poll numbers that
    // meanwhile belong to something else.
    if (reader_.joinable()) reader_.join();
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

void Process::readLoop() {
    char buf[8192];
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips negative descriptors, so a stream that has ended does not keep waking the
        // loop.
        pollfd fds[3] = {{outOpen ? stdoutFd_ : -1, POLLIN, 0},
                         {errOpen ? stderrFd_ : -1, POLLIN, 0},
                         {wakeRead_, POLLIN, 0}};
        int r = ::poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup without data also sets revents; the read below then returns 0 and marks the
            // stream closed.
            if (!fds[i].revents) continue;
            // Read under the lock (poll saw data or the end, so it does not block): whoever
            // holds the lock sees every byte either still in the pipe or in the buffers.
            std::lock_guard<std::mutex> lock(mutex_);
            ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            // all_ joins both streams in the order the pieces were read, so a stderr piece can
            // fall inside a stdout line. Searches by line use out_ for that reason.
            all_.append(buf, static_cast<std::size_t>(n));
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set however the loop ended, so that waiters give up at once instead of sitting out their
    // timeout.
    drained_ = true;
    changed_.notify_all();
}

std::string Process::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
}

std::string Process::stdoutText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::stderrText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

std::vector<std::string> Process::stdoutLines() const { return completeLines(stdoutText()); }

// `done` runs with mutex_ held: it must read the buffers directly, since output() and its like
// would lock the same mutex again. The wait also ends when the reader has finished, so `done` is
// asked once more for the result and has to give the same answer twice.
bool Process::waitFor(const std::function<bool()>& done, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool met = changed_.wait_for(lock, timeout, [&] { return done() || drained_; });
    return met && done();
}

bool Process::waitForOutput(const std::string& text, milliseconds timeout) {
    // Only the new output (and the tail that a match may straddle) is searched again.
    std::size_t from = 0;
    return waitFor(
        [&] {
            if (all_.find(text, from) != std::string::npos) return true;
            // After 100 bytes were searched for a text of 5, the next search starts at 96, as the
            // last 4 bytes may begin a match.
            from = all_.size() >= text.size() ? all_.size() - text.size() + 1 : 0;
            return false;
        },
        timeout);
}

bool Process::waitForOutput(const std::regex& pattern, milliseconds timeout) {
    return waitFor([&] { return std::regex_search(all_, pattern); }, timeout);
}

std::optional<std::string> Process::waitForStdoutLine(const std::string& text, milliseconds timeout,
                                                      std::size_t fromLine) {
    std::optional<std::string> found;
    std::size_t line = 0;
    scanStdout(
        [&](const std::string& current) {
            if (line++ < fromLine || current.find(text) == std::string::npos) return false;
            found = current;
            return true;
        },
        timeout);
    return found;
}

// Hands each complete stdout line to `take` once, oldest first, until it returns true. `take` runs
// under mutex_, with the same limits as a predicate of waitFor().
bool Process::scanStdout(const std::function<bool(const std::string& line)>& take, milliseconds timeout) {
    std::size_t start = 0;  // where the next line to hand over begins in out_
    bool taken = false;
    return waitFor(
        [&] {
            // `taken` is remembered because waitFor() asks again after success, and that second
            // call must not hand over another line.
            for (std::size_t nl; !taken && (nl = out_.find('\n', start)) != std::string::npos;) {
                const std::size_t end = (nl > start && out_[nl - 1] == '\r') ? nl - 1 : nl;
                const std::string line = out_.substr(start, end - start);
                start = nl + 1;
                taken = take(line);
            }
            return taken;
        },
        timeout);
}

bool Process::waitForStdoutLines(std::size_t count, milliseconds timeout) {
    return waitFor([&] { return completeLines(out_).size() >= count; }, timeout);
}

// `done` gets all complete lines since the start each time, not just the new ones.
bool Process::waitForStdout(const std::function<bool(const std::vector<std::string>&)>& done,
                            milliseconds timeout) {
    return waitFor([&] { return done(completeLines(out_)); }, timeout);
}

bool Process::waitForPort(int port, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (connectOnce(port)) return true;
        // A child that has exited ends the wait early, with its last output already taken in by
        // running().
        if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// Reaches the child alone, while signalGroup() also reaches the processes it started that stayed
// in its group. Once an exit has been seen, nothing is sent.
void Process::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void Process::signalGroup(int sig) { ::kill(-pid_, sig); }

bool Process::reap(bool block) {
    if (status_) return true;
    // Only looks: the child stays a zombie until kill() reaps it, so that its id (and the id
    // of its group) cannot go to another process meanwhile.
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    // With WNOHANG and a child still running, waitid succeeds but leaves si_pid at 0, which is why
    // info starts zeroed and the id is compared.
    if (r != 0 || info.si_pid != pid_) return false;
    // An exit with code 3 is stored as 3, a death by SIGKILL (9) as -9.
    if (info.si_code == CLD_EXITED)
        status_ = info.si_status;
    else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        status_ = -info.si_status;
    else
        status_ = -1;
    return true;
}

std::optional<int> Process::waitExit(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
    takeLastOutput();
    return status_;
}

void Process::takeLastOutput() {
    // Let the reader take in what the child wrote last: all of it is in the pipes by now.
    // Children that it left behind may keep the pipes open, so the end of file is not
    // awaited, only the pipes' emptying.
    std::unique_lock<std::mutex> lock(mutex_);
    // The reader moves bytes under mutex_, which is held here, so an empty pipe means that its
    // bytes are already in the buffers.
    auto pipesEmpty = [&] {
        for (int fd : {stdoutFd_, stderrFd_}) {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return false;
        }
        return true;
    };
    // Bounded, because surviving children may go on writing and never let the pipes run empty.
    // Waiting on changed_ releases mutex_, which the reader needs to make progress.
    const auto drainDeadline = std::chrono::steady_clock::now() + milliseconds(60000);
    while (!drained_ && !pipesEmpty() && std::chrono::steady_clock::now() < drainDeadline)
        changed_.wait_for(lock, milliseconds(10));
}

// Returns false only after the last output was taken in, so a caller may then read the buffers
// straight away.
bool Process::running() {
    if (!reap(false)) return true;
    takeLastOutput();
    return false;
}

// The group gets SIGKILL even when the child has already exited, as processes it started may still
// run. Later calls return at once, so the destructor may follow an explicit kill().
void Process::kill() {
    // The child is not reaped before this point, so the group's id is still its own.
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    // Records the status while the child is still a zombie; waitpid below consumes it. An exit
    // seen earlier keeps its status.
    reap(true);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// Blocks while the pipe is full and the child does not read. Throws when there is no pipe or it
// was closed.
void Process::writeStdin(const std::string& data) {
    if (stdinFd_ < 0) throw std::logic_error("process has no stdin pipe");
    // A child that has gone raises SIGPIPE: keep it off this thread and swallow it.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = writeAll(stdinFd_, data.data(), data.size());
    // Saved at once, since the signal calls below may change errno.
    int e = errno;
    if (!ok && e == EPIPE) {
        // A zero timeout takes the pending SIGPIPE without waiting. It must be gone before the old
        // mask returns, or it would be delivered then.
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) throw std::runtime_error(std::string("write to stdin failed: ") + std::strerror(e));
}

// The child reads end of file once it has used up what is in the pipe.
void Process::closeStdin() { closeFd(stdinFd_); }

TempDir::TempDir() {
    std::string tmpl = envOr("TMPDIR", "/tmp") + "/vyr-test-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the real name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary);
    f << content;
    // Flushing here brings out write errors that the stream's destructor would swallow.
    if (!f.flush()) throw std::runtime_error("cannot write " + p);
    return p;
}

}  // namespace test
}  // namespace vyr
