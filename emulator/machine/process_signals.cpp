#include "machine/process_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace exboard::process_signals {

namespace {

// Per signal: the part's handler, what the process had before exboard took the signal, and
// whether exboard's dispatcher is what the process has now.
struct Slot {
    Handler handler = nullptr;
    struct sigaction before {};
    bool taken = false;      // the dispatcher is installed
};
Slot slots[NSIG];
bool aborts_caught = false;   // SIGABRT keeps the dispatcher for run_catching_aborts
thread_local sigjmp_buf* abort_landing = nullptr;

void dispatch(int sig, siginfo_t* info, void* context) {
    if (sig == SIGABRT && abort_landing) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGABRT);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        siglongjmp(*abort_landing, 1);
    }
    if (slots[sig].handler) {
        slots[sig].handler(sig, info, context);
        return;
    }
    raise_as_before(sig);
}

bool install(int sig, const sigset_t& blocked, bool restart = true) {
    struct sigaction sa {};
    sa.sa_sigaction = dispatch;
    sa.sa_flags = SA_SIGINFO | (restart ? SA_RESTART : 0);
    sa.sa_mask = blocked;
    if (slots[sig].taken) return sigaction(sig, &sa, nullptr) == 0;
    if (sigaction(sig, &sa, &slots[sig].before) != 0) return false;
    slots[sig].taken = true;
    return true;
}

}  // namespace

bool take(int sig, Handler handler, const sigset_t& blocked, struct sigaction* before, bool even_if_ignored,
          bool restart) {
    if (sig <= 0 || sig >= NSIG) return false;
    if (!slots[sig].taken) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0) return false;
        if (!even_if_ignored && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) return false;
    }
    slots[sig].handler = handler;
    if (!install(sig, blocked, restart)) {
        slots[sig].handler = nullptr;
        return false;
    }
    if (before) *before = slots[sig].before;
    return true;
}

void give_back(int sig) {
    if (sig <= 0 || sig >= NSIG || !slots[sig].taken) return;
    slots[sig].handler = nullptr;
    if (sig == SIGABRT && aborts_caught) return;   // still needed for the CPU
    sigaction(sig, &slots[sig].before, nullptr);
    slots[sig].taken = false;
}

void raise_as_before(int sig) {
    sigaction(sig, &slots[sig].before, nullptr);
    slots[sig].taken = false;
    raise(sig);
}

void stop_as_before(int sig) {
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    sigaction(sig, &stop, &ours);
    sigset_t unblock, before;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigaddset(&unblock, SIGCONT);
    sigprocmask(SIG_UNBLOCK, &unblock, &before);
    raise(sig);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(sig, &ours, nullptr);
}

namespace {

constexpr int DEFERRED[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

struct Deferral {
    volatile sig_atomic_t signal = 0;       // the first that came
    volatile sig_atomic_t taken[NSIG] = {};
    int wake_read = -1, wake_write = -1;
    pid_t owner = 0;                         // the thread that took them
    void (*volatile last_words)() = nullptr;
    bool set_up = false;
};
Deferral deferral;

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void on_deferred(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // Passed on by this handler from another thread: only here to interrupt a system call.
    const bool passed_on = info && info->si_code == SI_TKILL && info->si_pid == getpid();
    if (deferral.signal == 0) {
        deferral.signal = sig;
        const char b = 1;
        [[maybe_unused]] const ssize_t n = ::write(deferral.wake_write, &b, 1);
        if (this_thread() != deferral.owner) syscall(SYS_tgkill, getpid(), deferral.owner, sig);
    } else if (!passed_on && sig != SIGPIPE) {
        // A second one: whatever the run was stuck in, end now. (A SIGPIPE is no one's
        // second thought: it comes of each write to a pipe whose reader has gone, and the
        // write fails all the same.)
        if (auto words = deferral.last_words) words();
        raise_as_before(sig);
    }
    errno = saved_errno;
}

}  // namespace

void defer_ending_signals() {
    if (deferral.set_up) return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    deferral.wake_read = fds[0];
    deferral.wake_write = fds[1];
    deferral.owner = this_thread();
    deferral.set_up = true;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : DEFERRED) sigaddset(&blocked, sig);
    for (int sig : DEFERRED)
        if (take(sig, on_deferred, blocked, nullptr, false, false)) deferral.taken[sig] = 1;
}

int deferred_signal() { return deferral.signal; }

int deferred_wake_fd() { return deferral.wake_read; }

bool is_deferred(int sig) { return sig > 0 && sig < NSIG && deferral.taken[sig]; }

void set_last_words(void (*words)()) { deferral.last_words = words; }

void end_by_deferred() {
    const int sig = deferral.signal;
    if (sig == 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Gone back to what it was, and no longer held: it ends the process as it is raised.
    sigaction(sig, &slots[sig].before, nullptr);
    slots[sig].taken = false;
    deferral.taken[sig] = 0;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

const char* signal_name(int sig) {
    static thread_local char name[32];
    const char* abbrev = sigabbrev_np(sig);
    if (!abbrev) return "an unknown signal";
    std::snprintf(name, sizeof name, "SIG%s", abbrev);
    return name;
}

bool run_catching_aborts(const std::function<void()>& fn) {
    if (!aborts_caught) {
        sigset_t none;
        sigemptyset(&none);
        struct sigaction now {};
        // Installed once, with the handled set of a part that took SIGABRT before, if any.
        if (slots[SIGABRT].taken) sigaction(SIGABRT, nullptr, &now);
        else sigemptyset(&now.sa_mask);
        aborts_caught = install(SIGABRT, slots[SIGABRT].taken ? now.sa_mask : none);
    }
    sigjmp_buf landing;
    sigjmp_buf* const outer = abort_landing;
    if (sigsetjmp(landing, 0) != 0) {
        abort_landing = outer;
        return false;
    }
    abort_landing = &landing;
    fn();
    abort_landing = outer;
    return true;
}

}  // namespace exboard::process_signals
