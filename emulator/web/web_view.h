// The board in a browser: `exboard --web [HOST:]PORT`. A WebView watches a board through its
// probe, its terminal and a hook between slices (Board::on_run), whichever loop drives it
// (the terminal session, a pty or TCP line, a piped or scripted run), and serves a live page
// of it. What pages type goes on the same line; pause, speed and restart are applied between
// two slices, on the board's own thread.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "web/server.h"

namespace CLI {
class App;
}

namespace exboard {

class Board;
class BoardHistory;
class Checks;
class OptionRuns;

// The second board of a lab (--board2), shown on the page beside the first.
struct WebSecondBoard {
    Board* board = nullptr;   // none: a run of one board
    std::string program;      // its program's file, which the page names
};

struct WebOptions {
    std::string listen;   // "[HOST:]PORT"; empty: no page
    std::string root;     // the page's files; empty: web/ beside the executable
};
// --web and --web-root, their runs declared in `runs`.
void add_web_options(CLI::App& app, WebOptions& o, OptionRuns& runs);

// "[HOST:]PORT": PORT alone is loopback; HOST is an IPv4 or bracketed IPv6 address or
// "localhost"; PORT 0 picks a free one. Throws std::invalid_argument naming what is wrong.
void parse_listen(const std::string& spec, std::string& host, std::uint16_t& port);

class WebView {
public:
    // `program` and `elf` are the program's file and its ELF twin the symbols came from
    // (empty: none); the page names them. `paced`: the loop that drives the board keeps it in
    // step with the wall clock already (the interactive session). `second`: the second board
    // of a lab, run along with `board` between its slices, which the page shows and types to
    // as well. Throws WebError when the server cannot start.
    WebView(Board& board, const WebOptions& options, const std::string& program, const std::string& elf, bool paced,
            const WebSecondBoard& second = {});
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The page shows `checks`' reports as they come and answers "why irq N" from them.
    // `checks` must outlive the view.
    void show_checks(Checks& checks);
    // The page's analyzer can put the board at an instant of `history` and back to the
    // present; without one, the page is told the run keeps none. `history` must outlive the
    // view's runs.
    void use_history(BoardHistory* history);

    std::string url() const;
    std::uint16_t port() const;
    // Readable (non-blocking, an eventfd) once a page has sent something for the board, which
    // is taken between slices: a loop that sleeps polls it too (FrontendOptions::wake_fds).
    int wake_fd() const;
    // The run is over: the pages get its end, then the server stops. Returns a line for
    // stderr about what pages missed, or "" when none missed anything.
    std::string finish();
    WebStats stats() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace exboard
