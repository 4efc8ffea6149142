// The process's signals have one owner: parts take a signal from it and give it back, and a
// SIGABRT caught for the CPU reaches no other part.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "machine/process_signals.h"

namespace exboard {
namespace {

volatile sig_atomic_t seen = 0;
void count(int, siginfo_t*, void*) { seen = seen + 1; }

sigset_t empty_set() {
    sigset_t s;
    sigemptyset(&s);
    return s;
}

bool is_default(int sig) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
}

TEST(ProcessSignals, ATakenSignalReachesItsHandlerAndGoesBackWhenGiven) {
    signal(SIGUSR1, SIG_DFL);
    seen = 0;
    struct sigaction before {};
    ASSERT_TRUE(process_signals::take(SIGUSR1, count, empty_set(), &before));
    EXPECT_EQ(before.sa_handler, SIG_DFL);
    raise(SIGUSR1);
    EXPECT_EQ(seen, 1);
    process_signals::give_back(SIGUSR1);
    EXPECT_TRUE(is_default(SIGUSR1));
}

TEST(ProcessSignals, AnIgnoredSignalStaysIgnored) {
    signal(SIGUSR2, SIG_IGN);
    EXPECT_FALSE(process_signals::take(SIGUSR2, count, empty_set(), nullptr));
    struct sigaction now {};
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_TRUE(process_signals::take(SIGUSR2, count, empty_set(), nullptr, true));
    process_signals::give_back(SIGUSR2);
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGUSR2, SIG_DFL);
}

// The CPU's catch comes first: an abort while it catches goes back to it, not to the part that
// took SIGABRT (the terminal, which would give the screen back for a run that goes on).
TEST(ProcessSignals, AnAbortCaughtForTheCpuReachesNoOtherPart) {
    seen = 0;
    ASSERT_TRUE(process_signals::take(SIGABRT, count, empty_set(), nullptr));
    bool ran_on = false;
    EXPECT_FALSE(process_signals::run_catching_aborts([&] {
        std::abort();
        ran_on = true;
    }));
    EXPECT_FALSE(ran_on);
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(process_signals::run_catching_aborts([] {}));
    // Outside the catch, SIGABRT is the part's again.
    raise(SIGABRT);
    EXPECT_EQ(seen, 1);
    process_signals::give_back(SIGABRT);
}

// ---- an orderly end, each in a child process of its own (the deferral is for the process's
// whole life) ------------------------------------------------------------------------------

struct ChildEnd {
    int status = -1;
    std::string said;   // what the child wrote to its pipe
};

// Runs `body` in a child with every signal at its default; its return value is the child's
// exit status. `say` is a descriptor the child may write to.
int say_fd = -1;
ChildEnd in_child(const std::function<int()>& body) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        say_fd = p[1];
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        alarm(60);   // a child that hangs still ends, by SIGALRM
        _exit(body());
    }
    close(p[1]);
    ChildEnd e;
    char buf[64];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        e.said.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    waitpid(pid, &e.status, 0);
    return e;
}

void say(char c) { [[maybe_unused]] const ssize_t n = write(say_fd, &c, 1); }

bool ended_by(const ChildEnd& e, int sig) { return WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig; }

// The first ending signal is only noted (and wakes whoever polls for it); the process ends by
// it once asked to.
TEST(ProcessSignalsDeferred, TheFirstIsNotedAndEndsTheProcessWhenAsked) {
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        SCOPED_TRACE(process_signals::signal_name(sig));
        const ChildEnd e = in_child([sig] {
            process_signals::defer_ending_signals();
            kill(getpid(), sig);
            if (process_signals::deferred_signal() != sig) return 10;
            pollfd p{process_signals::deferred_wake_fd(), POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return 11;
            say('n');
            process_signals::end_by_deferred();
            return 12;
        });
        EXPECT_TRUE(ended_by(e, sig)) << "wait status " << e.status;
        EXPECT_EQ(e.said, "n");
    }
}

// A signal that lands on another thread still interrupts the blocked call of the thread that
// took the signals.
TEST(ProcessSignalsDeferred, ABlockedCallReturnsWhenTheSignalLandsOnAnotherThread) {
    const ChildEnd e = in_child([] {
        process_signals::defer_ending_signals();
        const pid_t main_tid = static_cast<pid_t>(syscall(SYS_gettid));
        int p[2];
        if (pipe(p) != 0) return 20;
        std::thread other([main_tid] {
            // Once the main thread sleeps in its read, the signal comes here.
            const std::string stat = "/proc/self/task/" + std::to_string(main_tid) + "/stat";
            for (;;) {
                std::ifstream in(stat);
                std::string line;
                std::getline(in, line);
                const std::size_t paren = line.rfind(')');
                if (paren != std::string::npos && line.compare(paren + 2, 1, "S") == 0) break;
                std::this_thread::yield();
            }
            syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGTERM);
        });
        char c;
        const ssize_t n = read(p[0], &c, 1);
        const bool interrupted = n < 0 && errno == EINTR;
        other.join();
        if (!interrupted) return 21;
        return process_signals::deferred_signal() == SIGTERM ? 0 : 22;
    });
    ASSERT_TRUE(WIFEXITED(e.status)) << "wait status " << e.status;
    EXPECT_EQ(WEXITSTATUS(e.status), 0);
}

// A second one ends the process at once, by itself, after the last words; a second SIGPIPE
// does not (each write to a pipe without a reader raises one).
TEST(ProcessSignalsDeferred, ASecondEndsAtOnceAfterTheLastWords) {
    const ChildEnd e = in_child([] {
        process_signals::defer_ending_signals();
        process_signals::set_last_words([] { say('w'); });
        kill(getpid(), SIGPIPE);
        kill(getpid(), SIGPIPE);
        say('p');
        kill(getpid(), SIGINT);
        say('x');   // not reached
        return 30;
    });
    EXPECT_TRUE(ended_by(e, SIGINT)) << "wait status " << e.status;
    EXPECT_EQ(e.said, "pw");
}

// An ignored one stays ignored (nohup); the others are still taken.
TEST(ProcessSignalsDeferred, AnIgnoredSignalStaysIgnored) {
    const ChildEnd e = in_child([] {
        signal(SIGHUP, SIG_IGN);
        process_signals::defer_ending_signals();
        if (process_signals::is_deferred(SIGHUP) || !process_signals::is_deferred(SIGTERM)) return 40;
        kill(getpid(), SIGHUP);
        return process_signals::deferred_signal() == 0 ? 0 : 41;
    });
    ASSERT_TRUE(WIFEXITED(e.status)) << "wait status " << e.status;
    EXPECT_EQ(WEXITSTATUS(e.status), 0);
}

}  // namespace
}  // namespace exboard
