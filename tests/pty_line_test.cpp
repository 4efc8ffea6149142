// The serial line on a pty, read as users read it: a raw reader that reads until the line
// closes, and picocom started after exboard. Nothing the board sends may be lost without
// being counted, at the end of the run or at the start.
//
// These runs are paced to the wall clock; every wait is poll() with a generous time-out as a
// safety net only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "exam_fixture.h"
#include "exboard_child.h"
#include "flood_program.h"

namespace exboard {
namespace {

using childtest::Exboard;
using childtest::SAFETY_MS;
constexpr auto npos = std::string::npos;
constexpr std::uint32_t FASTEST_UART_CLOCK = 100'000'000;

struct TempDir : testdir::ScratchDir {
    TempDir() : ScratchDir("ptyline") {}
};

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens the far side of exboard's pty (through its link) raw, as a terminal program would.
int open_far(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads `fd` until it ends (EOF or EIO: exboard closed the pty), while `x` runs.
std::string read_to_end(Exboard& x, int fd) {
    std::string got;
    bool open = true;
    x.wait_for(
        [&] {
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) != 1) return false;
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) {
                    open = false;
                    return true;
                }
                got.append(buf, static_cast<std::size_t>(n));
            }
        },
        "the pty to close", {fd});
    EXPECT_FALSE(open) << "the pty never closed";
    return got;
}

// A program that writes its last bytes and ends at once: a reader that reads until the line
// closes gets all of them, every time (the kernel moves a pty's bytes to the reader a little
// after they are written; the run must not close the line in between).
TEST(PtyLine, ARawReaderUntilTheEndGetsEveryByte) {
    TempDir dir;
    std::string block;
    for (int i = 0; i < 613; ++i) block += static_cast<char>('!' + i % 90);
    const std::string program = dir.write("BURST.COM", floodtest::flood_com(3, block, false, 0));
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string link = dir.path + "/line", log = dir.path + "/log";
        Exboard::Setup setup;
        setup.args = {"--serial", "pty,wait=on,link=" + link, "--uart-clock", std::to_string(FASTEST_UART_CLOCK),
                      "--serial-log-file", log, program};
        Exboard x(setup);
        ASSERT_TRUE(x.wait_for_err("virtual time starts when a terminal program opens it\n")) << x.err();
        const int far = open_far(link);
        ASSERT_GE(far, 0) << link;
        const std::string got = read_to_end(x, far);
        close(far);
        const int status = x.wait_end();
        ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
        const std::string sent = file_text(log);
        ASSERT_EQ(sent.size(), 3 * block.size());
        EXPECT_EQ(got.size(), sent.size()) << x.err();
        EXPECT_TRUE(got == sent) << "the bytes read are not the bytes sent";
        EXPECT_EQ(x.err().find("dropped"), npos) << x.err();
    }
}

// EXAM.COM's whole session through the pty, the keys typed as the prompts come: the reader
// gets every byte up to the farewell.
TEST(PtyLine, TheWholeSessionArrivesUpToTheFarewell) {
    TempDir dir;
    const std::string link = dir.path + "/line", log = dir.path + "/log";
    Exboard::Setup setup;
    setup.args = {"--serial", "pty,link=" + link, "--tick-hz", "1000", "--uart-clock", "18432000",
                  "--serial-log-file", log, EXAM_COM_PATH};
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for_err("serial line on /dev/pts/")) << x.err();
    const int far = open_far(link);
    ASSERT_GE(far, 0) << link;
    std::string got;
    const auto read_until = [&](const std::string& want) {
        return x.wait_for(
            [&] {
                childtest::read_waiting(far, got);
                return got.find(want) != npos;
            },
            "the line to show what was wanted", {far});
    };
    // Each key once the program has answered the one before (the board's pauses would eat
    // keys typed into them).
    const auto key = [&](char k) {
        const std::size_t before = got.size();
        ASSERT_EQ(write(far, &k, 1), 1);
        ASSERT_TRUE(x.wait_for(
            [&] {
                read_until("");
                return got.size() > before;
            },
            "an answer to the key", {far}));
    };
    using namespace examtest;
    ASSERT_TRUE(read_until(special_opening())) << visible(got);
    for (char k : std::string("ab1\nq")) key(k);
    ASSERT_TRUE(read_until(exam2_opening())) << visible(got);
    for (char k : std::string("xyq")) key(k);
    ASSERT_TRUE(read_until(exam2a_opening())) << visible(got);
    for (char k : std::string("cd\r")) key(k);
    ASSERT_EQ(write(far, "q", 1), 1);
    got += read_to_end(x, far);
    close(far);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    const std::string sent = file_text(log);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << visible(got);
    EXPECT_NE(got.find(shown(texts::FAREWELL)), npos) << visible(got);
    EXPECT_EQ(x.err().find("dropped"), npos) << x.err();
}

// picocom, started after exboard, flushes the line as it opens it. With wait=on the board's
// time starts only once picocom is set up: its screen shows the opening from the first byte.
class Picocom {
public:
    explicit Picocom(const std::string& device) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execlp("picocom", "picocom", "-q", "-b", "115200", device.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Picocom() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(in_);
        close(out_);
    }
    int out_fd() const { return out_; }
    void type(const std::string& keys) { ASSERT_EQ(write(in_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    // Reads what picocom shows; false once it has ended.
    bool read_some(std::string& got) { return childtest::read_waiting(out_, got); }
    int wait_end() {
        int status = -1;
        for (int waited = 0; waited < SAFETY_MS; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            poll(nullptr, 0, 10);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

TEST(PtyLine, PicocomStartedLaterSeesTheOpeningWithWaitOn) {
    TempDir dir;
    const std::string link = dir.path + "/line";
    Exboard::Setup setup;
    setup.args = {"--serial", "pty,link=" + link + ",wait=on", "--tick-hz", "1000", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for_err("virtual time starts when a terminal program opens it")) << x.err();
    ASSERT_TRUE(x.wait_for_bottom("waiting for a client")) << x.bottom();

    Picocom pc(link);
    std::string got;
    using namespace examtest;
    ASSERT_TRUE(x.wait_for([&] { return pc.read_some(got) && got.find(special_opening()) != npos; },
                           "the opening in picocom", {pc.out_fd()}))
        << visible(got);
    EXPECT_EQ(got.rfind(special_opening(), 0), 0u) << "the opening did not come whole from its start: " << visible(got);
    pc.type("q");
    ASSERT_TRUE(x.wait_for([&] { return pc.read_some(got) && got.find(exam2_opening()) != npos; },
                           "Exam2 in picocom", {pc.out_fd()}))
        << visible(got);
    pc.type("\x01\x18");   // C-a C-x: picocom leaves
    const int pc_status = pc.wait_end();
    EXPECT_TRUE(WIFEXITED(pc_status)) << pc_status;

    x.type("\x01x");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
}

// The README's way to read the Korean text: luit turns the line's EUC-KR into UTF-8 for the
// terminal picocom runs in.
TEST(PtyLine, LuitShowsTheKoreanTextInPicocom) {
    TempDir dir;
    const std::string link = dir.path + "/line";
    Exboard::Setup setup;
    setup.args = {"--serial", "pty,link=" + link + ",wait=on", "--tick-hz", "1000", EXAM_COM_PATH};
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for_err("virtual time starts when a terminal program opens it")) << x.err();
    int term = -1;
    const pid_t pid = forkpty(&term, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LC_ALL", "C.UTF-8", 1);
        execlp("luit", "luit", "-encoding", "EUC-KR", "picocom", "-q", "-b", "9600", link.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string got;
    const std::string want = "ExamSpecial ----- NUVEK를 사용, 볼랜드-C의 kbhit() 함수 사용.";
    const bool seen = x.wait_for(
        [&] { return !childtest::read_waiting(term, got) || got.find(want) != npos; },
        "the banner in UTF-8", {term});
    EXPECT_TRUE(seen && got.find(want) != npos) << examtest::visible(got);
    ASSERT_EQ(write(term, "\x01\x18", 2), 2);   // picocom leaves, and luit with it
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(term);
    kill(x.pid(), SIGTERM);
    x.wait_end();
}

// Without wait=on, picocom throws away the opening that waited in the pty; the kernel does not
// say how much, but exboard says that it happened.
TEST(PtyLine, AFlushByTheFarSideIsSaid) {
    TempDir dir;
    const std::string link = dir.path + "/line";
    Exboard::Setup setup;
    setup.args = {"--serial", "pty,link=" + link, "--tick-hz", "1000", EXAM_COM_PATH};
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for_err("serial line on /dev/pts/")) << x.err();
    // Held open unread, so that the opening waits in the pty.
    const int holder = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const std::size_t opening = examtest::special_opening().size();
    ASSERT_TRUE(x.wait_for(
        [&] {
            int n = 0;
            return ioctl(holder, FIONREAD, &n) == 0 && static_cast<std::size_t>(n) >= opening;
        },
        "the opening to wait in the pty"));
    Picocom pc(link);
    ASSERT_TRUE(x.wait_for_err("threw away what was waiting for it")) << x.err();
    int n = -1;
    ASSERT_EQ(ioctl(holder, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0) << "picocom did not flush the line";
    close(holder);
    pc.type("\x01\x18");
    pc.wait_end();
    kill(x.pid(), SIGTERM);
    x.wait_end();
}

}  // namespace
}  // namespace exboard
