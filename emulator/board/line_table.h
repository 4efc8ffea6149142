// The program's source lines, from the DWARF line table (.debug_line) of its ELF twin: which
// file and line an address of the program's code was compiled from. A reader of our own, of
// the section's bytes alone, so that a file made by anyone is read with every length checked
// against what is there and every count bounded; a table it cannot read is refused with the
// reason, and the program still has its symbols.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exboard {

class LineTable {
public:
    struct Bytes {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };
    // A table has no more rows than this; a section that makes more is refused.
    static constexpr std::size_t MAX_ROWS = 1u << 20;
    static constexpr std::size_t MAX_FILES = 1u << 14;

    // Reads .debug_line (with .debug_line_str and .debug_str, which its file names may point
    // into; either may be empty). Returns false and says why in *error, leaving the table empty.
    bool parse(Bytes line, Bytes line_str, Bytes str, std::string* error);
    bool empty() const { return rows_.empty(); }

    // "sio.cpp:42" for the address, or "" when no row of the table covers it.
    std::string describe(std::uint32_t address) const;

    struct Row {
        std::uint32_t address;
        std::uint32_t file;   // index into files_
        std::uint32_t line;
        bool end;             // the first address past a sequence
    };

private:
    std::vector<Row> rows_;   // sorted by address, ends before starts at one address
    std::vector<std::string> files_;
};

}  // namespace exboard
