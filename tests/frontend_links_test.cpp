// The serial line on a real pseudo-terminal and on a real loopback socket. Nothing sleeps:
// every wait is poll() on the descriptors involved, its time-out only a safety net.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "scratch_dir.h"
#include "unix_socket.h"
#include "frontend/pty_link.h"
#include "frontend/tcp_link.h"

namespace exboard {
namespace {

constexpr int SAFETY_MS = 10000;

// Services `link` until `done()` holds, waiting on its descriptors and `extra`; returns what
// the far side typed meanwhile. Fails the test when the safety time runs out.
std::string pump(SerialLink& link, const std::function<bool(const std::string&)>& done,
                 std::vector<int> extra = {}) {
    std::string typed;
    typed += link.service();
    while (!done(typed)) {
        std::vector<pollfd> fds;
        link.add_poll_fds(fds);
        for (int fd : extra) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), SAFETY_MS) <= 0) {
            ADD_FAILURE() << "nothing happened within the safety time";
            break;
        }
        typed += link.service();
    }
    return typed;
}

// Reads from `fd` until `n` bytes came or the peer closed.
std::string read_n(int fd, std::size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, SAFETY_MS) != 1) {
            ADD_FAILURE() << "no data within the safety time; got '" << got << "'";
            break;
        }
        char buf[4096];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// Reads until the peer closes.
std::string read_all(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, SAFETY_MS) != 1) {
            ADD_FAILURE() << "peer did not close";
            break;
        }
        char buf[4096];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

void write_str(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

// Nothing more arrives at `fd` now: what was sent has all been read. (The peer's sends are
// handed to the kernel before this is asked, so a zero-time poll is exact on loopback.)
bool quiet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// ---- pty ---------------------------------------------------------------------------------

struct TempDir : testdir::ScratchDir {
    TempDir() : ScratchDir("links") {}
};

TEST(PtyLink, CarriesBytesBothWaysUntouched) {
    PtyLink link;
    EXPECT_EQ(link.device().rfind("/dev/pts/", 0), 0u) << link.device();
    EXPECT_EQ(link.describe(), link.device());
    const int far = open(link.device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);

    // Typed on the far side: CR, LF, Ctrl-C and 8-bit bytes arrive as they are.
    const std::string typed = "ab\r\n\x03\xb0\xa1\x7f";
    write_str(far, typed);
    EXPECT_EQ(pump(link, [&](const std::string& t) { return t.size() >= typed.size(); }), typed);

    // Sent by the board: no CR added to LF, nothing echoed back to the board.
    link.send("x\ny\r\xc7\xd1");
    EXPECT_EQ(read_n(far, 6), "x\ny\r\xc7\xd1");
    EXPECT_EQ(link.service(), "") << "the board's output came back as typing";
    EXPECT_EQ(link.pending_output(), 0u);
    EXPECT_EQ(link.dropped(), 0u);
    close(far);

    // A terminal program that leaves and comes back finds the line still there.
    const int again = open(link.device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    link.send("back");
    EXPECT_EQ(read_n(again, 4), "back");
    write_str(again, "k");
    EXPECT_EQ(pump(link, [](const std::string& t) { return !t.empty(); }), "k");
    close(again);
}

TEST(PtyLink, MakesAndRemovesItsSymbolicLink) {
    TempDir dir;
    const std::string path = dir.path + "/ttyEX0";
    {
        PtyLink link(path);
        EXPECT_EQ(link.link_path(), path);
        char target[256] = {};
        ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), link.device());
        const int far = open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(far, 0);
        link.send("via link");
        EXPECT_EQ(read_n(far, 8), "via link");
        close(far);
    }
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "link left behind";

    // A stale link from an earlier run is replaced.
    ASSERT_EQ(symlink("/dev/pts/nonexistent", path.c_str()), 0);
    {
        PtyLink link(path);
        char target[256] = {};
        ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), link.device());
    }
}

TEST(PtyLink, NeverReplacesAFile) {
    TempDir dir;
    const std::string path = dir.path + "/precious";
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        write_str(fd, "keep me");
        close(fd);
    }
    try {
        PtyLink link(path);
        FAIL() << "replaced a file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(read_n(fd, 7), "keep me");
    close(fd);

    EXPECT_THROW(PtyLink(dir.path + "/no/such/dir/tty"), std::system_error);
}

TEST(PtyLink, ANobodyReadingNeverBlocksTheBoard) {
    PtyLink link("", 4096);
    const std::string chunk(1000, 'z');
    for (int i = 0; i < 1000; ++i) link.send(chunk);   // a megabyte, nobody reading
    EXPECT_LE(link.pending_output(), 4096u);
    EXPECT_GT(link.dropped(), 0u);
    // What was not dropped is still delivered, in order, once someone reads.
    const std::uint64_t dropped = link.dropped();
    const int far = open(link.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    std::uint64_t delivered = 0;
    while (delivered + dropped < 1'000'000) {
        std::vector<pollfd> fds;
        link.add_poll_fds(fds);
        fds.push_back({far, POLLIN, 0});
        ASSERT_GT(poll(fds.data(), fds.size(), SAFETY_MS), 0);
        link.service();
        char buf[65536];
        const ssize_t n = read(far, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t k = 0; k < n; ++k) ASSERT_EQ(buf[k], 'z');
            delivered += static_cast<std::uint64_t>(n);
        }
    }
    EXPECT_EQ(delivered + link.dropped(), 1'000'000u);
    EXPECT_EQ(link.pending_output(), 0u);
    close(far);
}

// ---- tcp ---------------------------------------------------------------------------------

// A client socket connected to the link's port on loopback.
int connect_to(std::uint16_t port, const char* host = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpLink, ListensOnLoopbackByDefault) {
    TcpLink link("", 0);
    EXPECT_NE(link.port(), 0);
    EXPECT_EQ(link.describe(), "127.0.0.1:" + std::to_string(link.port()));
    EXPECT_FALSE(link.attached());
}

TEST(TcpLink, OneClientCarriesRawBytesBothWays) {
    TcpLink link("", 0);
    std::vector<std::string> notices;
    link.on_notice([&](const std::string& n) { notices.push_back(n); });
    const int client = connect_to(link.port());
    ASSERT_GE(client, 0);
    pump(link, [&](const std::string&) { return link.attached(); });
    EXPECT_EQ(link.client().rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("attached"), std::string::npos);

    const std::string typed("ab\r\n\xff\xfb\x01\x00", 8);   // telnet-looking bytes are just bytes
    write_str(client, typed);
    EXPECT_EQ(pump(link, [&](const std::string& t) { return t.size() >= typed.size(); }), typed);
    link.send("\xbe\xc8\r\n");
    EXPECT_EQ(read_n(client, 4), "\xbe\xc8\r\n");
    EXPECT_EQ(link.dropped(), 0u);
    close(client);
}

TEST(TcpLink, OutputWithNoClientIsDroppedAndCounted) {
    TcpLink link("", 0);
    link.send("lost in the void");
    EXPECT_EQ(link.dropped(), 16u);
    EXPECT_EQ(link.pending_output(), 0u);
    const int client = connect_to(link.port());
    pump(link, [&](const std::string&) { return link.attached(); });
    link.send("seen");
    EXPECT_EQ(read_n(client, 4), "seen");
    EXPECT_TRUE(quiet(client)) << "got output from before it came";
    close(client);
}

TEST(TcpLink, ASecondClientIsToldAndClosedAndTheFirstKeepsTheLine) {
    TcpLink link("", 0);
    std::vector<std::string> notices;
    link.on_notice([&](const std::string& n) { notices.push_back(n); });
    const int first = connect_to(link.port());
    pump(link, [&](const std::string&) { return link.attached(); });

    const int second = connect_to(link.port());
    ASSERT_GE(second, 0);
    pump(link, [&](const std::string&) { return link.refused() == 1; });
    const std::string told = read_all(second);
    EXPECT_NE(told.find("already has a client"), std::string::npos) << told;
    EXPECT_EQ(told.find('\n'), told.size() - 1) << "not one line: " << told;
    close(second);
    EXPECT_NE(notices.back().find("turned away"), std::string::npos);

    link.send("still yours");
    EXPECT_EQ(read_n(first, 11), "still yours");
    write_str(first, "k");
    EXPECT_EQ(pump(link, [](const std::string& t) { return !t.empty(); }), "k");
    close(first);
}

TEST(TcpLink, SurvivesAClientThatLeavesAndOneThatComesBack) {
    TcpLink link("", 0);
    std::vector<std::string> notices;
    link.on_notice([&](const std::string& n) { notices.push_back(n); });
    int client = connect_to(link.port());
    pump(link, [&](const std::string&) { return link.attached(); });
    close(client);
    pump(link, [&](const std::string&) { return !link.attached(); });
    EXPECT_NE(notices.back().find("left"), std::string::npos) << notices.back();

    link.send("nobody");
    EXPECT_EQ(link.dropped(), 6u);

    client = connect_to(link.port());
    pump(link, [&](const std::string&) { return link.attached(); });
    link.send("welcome back");
    EXPECT_EQ(read_n(client, 12), "welcome back");
    write_str(client, "hi");
    EXPECT_EQ(pump(link, [](const std::string& t) { return t.size() >= 2; }), "hi");

    // A client that leaves and a new one that arrives before the link looks: the new one gets
    // the line.
    const std::size_t seen = notices.size();
    close(client);
    const int next = connect_to(link.port());
    pump(link, [&](const std::string&) { return notices.size() >= seen + 2; });
    EXPECT_NE(notices[seen].find("left"), std::string::npos) << notices[seen];
    EXPECT_NE(notices[seen + 1].find("attached"), std::string::npos) << notices[seen + 1];
    EXPECT_TRUE(link.attached());
    link.send("next");
    EXPECT_EQ(read_n(next, 4), "next");
    EXPECT_EQ(link.refused(), 0u);
    close(next);
}

// A client that types and resets at once, while the board has output for it: the output
// meets the reset first, and what the client typed is still in the socket. It is typed all
// the same, before the client is let go (on a busy host the board's run between two reads
// is long enough for this to happen in a session).
TEST(TcpLink, WhatAClientTypedBeforeItsResetIsTypedEvenWhenOutputMeetsTheResetFirst) {
    TcpLink link("", 0);
    std::vector<std::string> notices;
    link.on_notice([&](const std::string& n) { notices.push_back(n); });
    const int client = connect_to(link.port());
    pump(link, [&](const std::string&) { return link.attached(); });
    write_str(client, "xyz");
    const linger l{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(client);
    // The reset has reached the link's end of the connection once it polls as hung up.
    std::vector<pollfd> fds;
    link.add_poll_fds(fds);
    for (;;) {
        ASSERT_EQ(poll(&fds.back(), 1, SAFETY_MS), 1) << "the reset never came";
        if (fds.back().revents & (POLLERR | POLLHUP)) break;
    }
    link.send("echo");
    EXPECT_EQ(link.service(), "xyz");
    EXPECT_FALSE(link.attached());
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().find("was lost"), std::string::npos) << notices.back();
}

TEST(TcpLink, ASlowClientNeverBlocksTheBoard) {
    TcpLink link("", 0, 8192);
    const int client = connect_to(link.port());
    pump(link, [&](const std::string&) { return link.attached(); });
    const std::string chunk(4096, 'q');
    for (int i = 0; i < 2048; ++i) {   // 8 MB, far beyond what the sockets hold, never read
        link.send(chunk);
        link.service();
    }
    EXPECT_LE(link.pending_output(), 8192u);
    EXPECT_GT(link.dropped(), 0u);
    EXPECT_TRUE(link.attached());
    close(client);
}

TEST(TcpLink, ErrorsNameTheAddress) {
    TcpLink first("", 0);
    try {
        TcpLink clash("127.0.0.1", first.port());
        FAIL() << "two links on one port";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << e.what();
    }
    try {
        TcpLink bad("no-such-host.invalid", 5555);
        FAIL() << "resolved a host that cannot exist";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-host.invalid"), std::string::npos) << e.what();
    }
}

// A unix socket at `path`, bound and (when `listening`) listening; -1 when it cannot be made.
int unix_socket_at(const std::string& path, bool listening) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

using testunix::connect_unix;

// What is at a unix: path decides: a socket that someone listens on is theirs and is refused
// (it stays, still theirs); one left with nobody listening is replaced; a file that is no
// socket is refused and kept.
TEST(TcpLink, AUnixPathInUseIsRefusedAndOnlyAStaleSocketReplaced) {
    testdir::ScratchDir dir("unix-path");
    const std::string live = dir.path + "/live.sock", stale = dir.path + "/stale.sock", plain = dir.write("plain", "x");

    const int owner = unix_socket_at(live, true);
    ASSERT_GE(owner, 0);
    try {
        TcpLink taken(TcpLink::UnixSocket{}, live);
        FAIL() << "took over a live socket";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unix:" + live + ": a socket that another process listens on"),
                  std::string::npos)
            << e.what();
    }
    const int client = connect_unix(live);
    EXPECT_GE(client, 0) << "the live socket's file was removed";
    pollfd p{owner, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, SAFETY_MS), 1) << "the connection did not reach the socket's owner";
    if (client >= 0) close(client);
    close(owner);

    const int left = unix_socket_at(stale, false);
    ASSERT_GE(left, 0);
    close(left);   // its file stays, with nobody behind it
    {
        TcpLink link(TcpLink::UnixSocket{}, stale);
        const int c = connect_unix(stale);
        EXPECT_GE(c, 0) << "the stale socket was not replaced";
        if (c >= 0) {
            pump(link, [&](const std::string&) { return link.attached(); }, {c});
            close(c);
        }
    }
    struct stat st {};
    EXPECT_NE(lstat(stale.c_str(), &st), 0) << "the link's socket was left behind";

    EXPECT_THROW(TcpLink(TcpLink::UnixSocket{}, plain), std::runtime_error);
    ASSERT_EQ(lstat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A link's socket replaced meanwhile by someone else's is not removed at the end.
TEST(TcpLink, AUnixSocketIsRemovedOnlyWhileItIsTheLinksOwn) {
    testdir::ScratchDir dir("unix-own");
    const std::string path = dir.path + "/line.sock";
    int other = -1;
    {
        TcpLink link(TcpLink::UnixSocket{}, path);
        ASSERT_EQ(unlink(path.c_str()), 0);
        other = unix_socket_at(path, true);
        ASSERT_GE(other, 0);
    }
    const int c = connect_unix(path);
    EXPECT_GE(c, 0) << "the link removed a socket that was not its own";
    if (c >= 0) close(c);
    close(other);
}

TEST(TcpLink, ListensOnIPv6Loopback) {
    std::unique_ptr<TcpLink> link;
    try {
        link = std::make_unique<TcpLink>("::1", 0);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_EQ(link->describe(), "[::1]:" + std::to_string(link->port()));
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(link->port());
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pump(*link, [&](const std::string&) { return link->attached(); });
    link->send("six");
    EXPECT_EQ(read_n(fd, 3), "six");
    close(fd);
}

}  // namespace
}  // namespace exboard
