#include "automation/grading_process.h"

#include "machine/process_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>

#include "automation/text.h"
#include "machine/duration.h"

namespace exboard {

#if defined(__SANITIZE_ADDRESS__)
#define EXBOARD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXBOARD_ADDRESS_SANITIZER 1
#endif
#endif

std::string GradeProgress::last_received() const {
    const std::uint64_t n = received.load(std::memory_order_acquire);
    if (n <= TAIL) return std::string(tail, static_cast<std::size_t>(n));
    std::string s;
    s.reserve(TAIL);
    for (std::uint64_t i = n - TAIL; i < n; ++i) s += tail[i % TAIL];
    const auto nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

GradeLimits grade_limits(vtime timeout) {
    GradeLimits l;
#ifndef EXBOARD_ADDRESS_SANITIZER
    l.address_space = 4ull << 30;
#endif
    l.stall_cpu_seconds = 30;
    l.idle_seconds = 20;
    const double span = timeout == VTIME_NEVER ? 1e12 : static_cast<double>(timeout);
    l.cpu_seconds = 60 + span * 10e-6;
    return l;
}

std::string describe_signal(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    const char* what = strsignal(sig);
    if (!what || !abbrev) return name;
    std::string text = what;
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return name + " (" + text + ")";
}

// ---- The record on the wire ---------------------------------------------------------------
// Little-endian 64-bit numbers; strings and lists as their length, then their items.

namespace {

constexpr std::uint64_t RECORD_MAGIC = 0x32445247'52425845ull;   // "EXBRGRD2"
// Far above any real record (a scenario's steps are bounded); a child that sends more is
// broken, and what it sent is not kept.
constexpr std::size_t RECORD_MAX_BYTES = 64u << 20;

struct Writer {
    std::string out;
    void num(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void str(const std::string& s) {
        num(s.size());
        out += s;
    }
};

struct Reader {
    const std::string& in;
    std::size_t at = 0;
    bool ok = true;
    std::uint64_t num() {
        if (!ok || in.size() - at < 8) return ok = false, 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
        at += 8;
        return v;
    }
    std::string str() {
        const std::uint64_t n = num();
        if (!ok || in.size() - at < n) return ok = false, std::string();
        std::string s = in.substr(at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return s;
    }
    // A count of items each at least `least` bytes long: no more than the bytes left allow.
    std::size_t count(std::size_t least) {
        const std::uint64_t n = num();
        if (!ok || n > (in.size() - at) / least) return ok = false, 0;
        return static_cast<std::size_t>(n);
    }
};

}  // namespace

std::string serialize_record(const GradeRecord& r) {
    Writer w;
    w.num(RECORD_MAGIC);
    w.str(r.program);
    w.str(r.verdict);
    w.str(r.failed_step);
    w.str(r.reason);
    w.num(r.end);
    w.num(r.time.cpu_ips);
    w.num(r.time.tick_hz);
    w.num(r.time.uart_clock_hz);
    w.num(r.exit_status ? 1 : 0);
    w.num(r.exit_status ? static_cast<std::uint64_t>(static_cast<std::int64_t>(*r.exit_status)) : 0);
    w.num(r.steps.size());
    for (const GradeStep& s : r.steps) {
        w.str(s.name);
        w.num(static_cast<std::uint64_t>(s.result));
        w.num(s.start);
        w.num(s.end);
        w.str(s.message);
        w.num(s.points);
        w.num(s.hidden ? 1 : 0);
    }
    w.num(r.last_lines.size());
    for (const std::string& l : r.last_lines) w.str(l);
    w.str(r.report);
    w.num(r.checks_on ? 1 : 0);
    w.num(r.check_count);
    w.num(r.checks.size());
    for (const std::string& c : r.checks) w.str(c);
    w.num(RECORD_MAGIC);
    return std::move(w.out);
}

bool deserialize_record(const std::string& bytes, GradeRecord& out) {
    Reader in{bytes};
    GradeRecord r;
    if (in.num() != RECORD_MAGIC) return false;
    r.program = in.str();
    r.verdict = in.str();
    r.failed_step = in.str();
    r.reason = in.str();
    r.end = in.num();
    r.time.cpu_ips = in.num();
    r.time.tick_hz = static_cast<std::uint32_t>(in.num());
    r.time.uart_clock_hz = static_cast<std::uint32_t>(in.num());
    const bool has_status = in.num() != 0;
    const auto status = static_cast<std::int64_t>(in.num());
    if (has_status) r.exit_status = static_cast<int>(status);
    const std::size_t steps = in.count(56);
    for (std::size_t i = 0; i < steps && in.ok; ++i) {
        GradeStep s;
        s.name = in.str();
        const std::uint64_t result = in.num();
        if (result > static_cast<std::uint64_t>(GradeStep::Result::Skipped)) return false;
        s.result = static_cast<GradeStep::Result>(result);
        s.start = in.num();
        s.end = in.num();
        s.message = in.str();
        const std::uint64_t points = in.num();
        if (points > ~0u) return false;
        s.points = static_cast<unsigned>(points);
        s.hidden = in.num() != 0;
        r.steps.push_back(std::move(s));
    }
    const std::size_t lines = in.count(8);
    for (std::size_t i = 0; i < lines && in.ok; ++i) r.last_lines.push_back(in.str());
    r.report = in.str();
    r.checks_on = in.num() != 0;
    r.check_count = in.num();
    const std::size_t checks = in.count(8);
    for (std::size_t i = 0; i < checks && in.ok; ++i) r.checks.push_back(in.str());
    if (in.num() != RECORD_MAGIC || !in.ok || in.at != bytes.size()) return false;
    out = std::move(r);
    return true;
}

// ---- The children -------------------------------------------------------------------------

namespace {

double cpu_seconds_of(pid_t pid) {
    clockid_t clock;
    timespec ts;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The record of a program whose child could not give one: graded "error", with what the
// shared page says of its run.
GradeRecord failed_child(const std::string& program, const std::string& why, const GradeProgress* progress,
                         const TimeConfig& tc) {
    GradeRecord r;
    r.program = program;
    r.verdict = "error";
    r.time = tc;
    std::string received;
    if (progress) {
        r.end = progress->now.load(std::memory_order_relaxed);
        received = progress->last_received();
    }
    r.reason = why + (progress ? " at virtual time " + format_seconds(r.end, tc) + " s" : std::string());
    r.failed_step = "the run";
    r.steps.push_back({"the run", GradeStep::Result::Failed, 0, r.end, r.reason});
    r.last_lines = last_lines(received, 6);
    std::ostringstream report;
    report << "exboard: error in the run\n  " << r.reason << "\n";
    if (progress) report << "  virtual time: " << format_vtime(r.end, tc) << "\n";
    if (received.empty()) {
        report << "  nothing was received\n";
    } else {
        report << "  last lines received:\n";
        for (const std::string& line : r.last_lines) report << "  | " << line << "\n";
    }
    r.report = report.str();
    return r;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void child_main(int fd, pid_t grader, std::size_t index, const std::string& program, GradeProgress& progress,
                             const GradeLimits& limits, const TimeConfig& tc, const GradeInChild& grade) {
    // Gone with the grader, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != grader) _exit(1);
    // The grader's own handlers (which write its files) are not the child's; a terminal's
    // Ctrl-C or hang-up reaches the whole group, and it is the grader's to act on.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaction(sig, &dfl, nullptr);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (limits.address_space) {
        const rlimit lim{limits.address_space, limits.address_space};
        setrlimit(RLIMIT_AS, &lim);
    }
    GradeRecord r;
    try {
        r = grade(index, program, progress);
    } catch (const std::bad_alloc&) {
        r = failed_child(program,
                         "the board ran out of memory (a graded program's board has " +
                             mebibytes(limits.address_space) + " of address space)",
                         &progress, tc);
    } catch (const std::exception& e) {
        r = failed_child(program, std::string("the board stopped on an internal error (") + e.what() + ")",
                         &progress, tc);
    }
    _exit(write_all(fd, serialize_record(r)) ? 0 : 1);
}

struct Child {
    std::size_t index = 0;
    pid_t pid = -1;
    int fd = -1;
    GradeProgress* progress = nullptr;
    std::string data;
    std::string stopped;          // why the grader stopped it, "" when it did not
    std::uint64_t slices = 0;     // at the last look
    double slice_cpu = 0;         // its CPU time when `slices` last changed
    double cpu = 0;               // at the last look
    double idle = 0;              // wall time since its CPU time last grew
};

GradeProgress* new_progress() {
    void* page = mmap(nullptr, sizeof(GradeProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    return new (page) GradeProgress();
}

void free_progress(GradeProgress* p) {
    if (!p) return;
    p->~GradeProgress();
    munmap(p, sizeof(GradeProgress));
}

// The record for a child that has ended, from what it sent and how it ended.
GradeRecord record_of(const Child& c, const std::string& program, int status, const TimeConfig& tc) {
    if (!c.stopped.empty()) return failed_child(program, c.stopped, c.progress, tc);
    if (WIFSIGNALED(status)) {
        return failed_child(program, "the board crashed: " + describe_signal(WTERMSIG(status)), c.progress, tc);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    GradeRecord r;
    if (code == 0 && deserialize_record(c.data, r)) return r;
    if (c.data.empty())
        return failed_child(program, "the board's process ended without a result (exit status " + std::to_string(code) + ")",
                            c.progress, tc);
    return failed_child(program, "the board's process sent a result that cannot be read (exit status " +
                                     std::to_string(code) + ")", c.progress, tc);
}

// A program whose grade a signal cut short (its child stopped), or never started.
GradeRecord interrupted_child(const std::string& program, int sig, const GradeProgress* progress,
                              const TimeConfig& tc) {
    const std::string by = std::string("ended by ") + process_signals::signal_name(sig);
    GradeRecord r = failed_child(program,
                                 progress ? "the run was ended before its checks were done: " + by
                                          : "not graded: the grading was " + by + " before it came to this program",
                                 progress, tc);
    r.verdict = "interrupted";
    return r;
}

}  // namespace

void grade_in_children(const std::vector<std::string>& programs, std::size_t jobs, const TimeConfig& tc,
                       const GradeLimits& limits, const GradeInChild& grade, const GradeDone& done) {
    if (jobs < 1) jobs = 1;
    const pid_t grader = getpid();
    std::vector<Child> running;
    std::size_t next = 0;
    auto last_look = std::chrono::steady_clock::now();
    while (next < programs.size() || !running.empty()) {
        // A signal that ends exboard in order: the children still running are stopped, and
        // they and the programs not reached are graded `interrupted`, so that the table and
        // the report are still written before exboard ends by the signal.
        if (const int sig = process_signals::deferred_signal()) {
            for (Child& c : running) kill(c.pid, SIGKILL);
            for (Child& c : running) {
                close(c.fd);
                int status = 0;
                while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
                }
                done(c.index, interrupted_child(programs[c.index], sig, c.progress, tc));
                free_progress(c.progress);
            }
            running.clear();
            for (; next < programs.size(); ++next) done(next, interrupted_child(programs[next], sig, nullptr, tc));
            return;
        }
        while (running.size() < jobs && next < programs.size()) {
            const std::size_t i = next;
            int p[2];
            GradeProgress* progress = nullptr;
            std::string why;
            if (pipe2(p, O_CLOEXEC) != 0) {
                why = std::string("could not make a pipe to grade it: ") + std::strerror(errno);
            } else if (!(progress = new_progress())) {
                why = std::string("could not map memory to grade it: ") + std::strerror(errno);
                close(p[0]);
                close(p[1]);
            }
            pid_t pid = -1;
            if (why.empty()) {
                pid = fork();
                if (pid == 0) {
                    close(p[0]);
                    for (const Child& c : running) close(c.fd);
                    child_main(p[1], grader, i, programs[i], *progress, limits, tc, grade);
                }
                if (pid < 0) {
                    why = std::string("could not start a process to grade it: ") + std::strerror(errno);
                    close(p[0]);
                    close(p[1]);
                    free_progress(progress);
                }
            }
            if (!why.empty()) {
                // Out of processes or descriptors: the next try waits for a running one to end.
                if (!running.empty()) break;
                ++next;
                done(i, failed_child(programs[i], why, nullptr, tc));
                continue;
            }
            ++next;
            close(p[1]);
            Child c;
            c.index = i;
            c.pid = pid;
            c.fd = p[0];
            c.progress = progress;
            running.push_back(std::move(c));
        }
        if (running.empty()) continue;

        std::vector<pollfd> fds;
        for (const Child& c : running) fds.push_back({c.fd, POLLIN, 0});
        // The deferred signal's descriptor wakes the poll (it stays readable: it is looked at,
        // not read).
        const int wake = process_signals::deferred_wake_fd();
        if (wake >= 0) fds.push_back({wake, POLLIN, 0});
        // The bounds are looked at a few times a second; the results come as they are sent.
        const int ready = poll(fds.data(), fds.size(), 250);
        if (ready < 0 && errno != EINTR) std::perror("exboard: poll");
        // Wall time passes for the children only while the grader is looking: a gap far longer
        // than the poll's is the grader suspended (Ctrl-Z), the children with it.
        const auto now = std::chrono::steady_clock::now();
        double waited = std::chrono::duration<double>(now - last_look).count();
        last_look = now;
        // Such a gap counts as one poll's worth: a grader that was only slow to get the CPU
        // back (a loaded host) still sees a stopped child's idle time grow, and one that was
        // suspended adds a quarter of a second.
        if (waited > 2) waited = 0.25;
        for (std::size_t k = running.size(); k-- > 0;) {
            Child& c = running[k];
            bool ended = false;
            if (fds[k].revents) {
                char buf[65536];
                const ssize_t n = read(c.fd, buf, sizeof buf);
                if (n > 0) {
                    if (!c.stopped.empty()) {
                        // Stopped: what it still sends is not kept.
                    } else if (c.data.size() + static_cast<std::size_t>(n) > RECORD_MAX_BYTES) {
                        std::string().swap(c.data);
                        c.stopped = "the board's process sent a result larger than " + mebibytes(RECORD_MAX_BYTES) +
                                    " (it was stopped)";
                        kill(c.pid, SIGKILL);
                    } else {
                        c.data.append(buf, static_cast<std::size_t>(n));
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ended = true;
                }
            }
            if (!ended) {
                if (!c.stopped.empty()) continue;
                const double cpu = cpu_seconds_of(c.pid);
                if (cpu < 0) continue;   // not to be had: the bounds cannot be kept
                c.idle = cpu > c.cpu ? 0 : c.idle + waited;
                c.cpu = cpu;
                const std::uint64_t slices = c.progress->slices.load(std::memory_order_relaxed);
                if (slices != c.slices) {
                    c.slices = slices;
                    c.slice_cpu = cpu;
                }
                char seconds[32];
                if (cpu - c.slice_cpu > limits.stall_cpu_seconds) {
                    std::snprintf(seconds, sizeof seconds, "%.0f", limits.stall_cpu_seconds);
                    c.stopped = std::string("the board hung (") + seconds +
                                " s of host CPU time passed without a slice of its run ending; it was stopped)";
                } else if (c.idle > limits.idle_seconds) {
                    std::snprintf(seconds, sizeof seconds, "%.0f", limits.idle_seconds);
                    c.stopped = std::string("the board hung (its process used no CPU time for ") + seconds +
                                " s; it was stopped)";
                } else if (cpu > limits.cpu_seconds) {
                    std::snprintf(seconds, sizeof seconds, "%.0f", limits.cpu_seconds);
                    c.stopped = std::string("the board ran too slowly (it used ") + seconds +
                                " s of host CPU time, far more than its time-out needs; it was stopped)";
                }
                if (!c.stopped.empty()) kill(c.pid, SIGKILL);
                continue;
            }
            close(c.fd);
            int status = 0;
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
            GradeRecord r = record_of(c, programs[c.index], status, tc);
            free_progress(c.progress);
            const std::size_t index = c.index;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
            done(index, std::move(r));
        }
    }
}

}  // namespace exboard
