// The process's signals have one owner: parts take a signal from it and give it back, and a
// SIGABRT caught for the CPU reaches no other part.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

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

}  // namespace
}  // namespace exboard
