#include "machine/process_signals.h"

#include <setjmp.h>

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

bool install(int sig, const sigset_t& blocked) {
    struct sigaction sa {};
    sa.sa_sigaction = dispatch;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sa.sa_mask = blocked;
    if (slots[sig].taken) return sigaction(sig, &sa, nullptr) == 0;
    if (sigaction(sig, &sa, &slots[sig].before) != 0) return false;
    slots[sig].taken = true;
    return true;
}

}  // namespace

bool take(int sig, Handler handler, const sigset_t& blocked, struct sigaction* before, bool even_if_ignored) {
    if (sig <= 0 || sig >= NSIG) return false;
    if (!slots[sig].taken) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0) return false;
        if (!even_if_ignored && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) return false;
    }
    slots[sig].handler = handler;
    if (!install(sig, blocked)) {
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
