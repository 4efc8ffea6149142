// What the interactive session and the piped run share: writing to a descriptor, what the
// board hands over between two slices, and the words for how a run ended.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace exboard {

class Board;

namespace frontend_detail {

// The longest run of the board between two looks at the keys or the input, in virtual seconds.
constexpr double MAX_SLICE_S = 0.020;

bool write_fd(int fd, const char* data, std::size_t size);
bool write_fd(int fd, const std::string& s);

// The board keeps its listeners for its whole life, so a run lends it weak handles to what
// it collects between two slices.
struct Collected {
    std::string line_output;              // bytes that reached the terminal
    std::string sio1_output;              // bytes SIO1 sent
    std::vector<std::string> diagnostics;
};
std::shared_ptr<Collected> collect(Board& board);

// "12.345 s" of virtual time so far.
std::string seconds_text(const Board& board);
// The line that reports a guest fault: what, where, when.
std::string fault_report(const Board& board);

}  // namespace frontend_detail
}  // namespace exboard
