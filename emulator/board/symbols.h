// The program's symbols, read from its ELF twin (exam.elf), and its source lines where the
// twin has a line table. Addresses are offsets in the program's segment, as the .COM is
// linked at 0x100.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/line_table.h"

namespace exboard {

class SymbolTable {
public:
    struct Symbol { std::string name; std::uint32_t address; std::uint32_t size; bool function; };

    // Reads the ELF file's symbol table and its line table; returns false and says why in
    // *error. A line table that cannot be read leaves the symbols read, without lines
    // (lines_error() says why).
    bool load(const std::string& elf_path, std::string* error);
    bool empty() const { return by_name_.empty(); }

    std::optional<Symbol> find(const std::string& name) const;
    // "name" or "name+0x1a" for the symbol at or below `address`, or "" when none is near.
    std::string describe(std::uint32_t address) const;
    std::size_t size() const { return by_name_.size(); }
    // Up to `before` symbols below `address` and `after` from it on, in address order.
    std::vector<Symbol> around(std::uint32_t address, std::size_t before, std::size_t after) const;

    // "sio.cpp:42" for the source line `address` was compiled from, or "" when the file
    // has no line for it.
    std::string source_line(std::uint32_t address) const { return lines_.describe(address); }
    bool has_lines() const { return !lines_.empty(); }
    // Why the file's line table was refused, or "" (none, or read).
    const std::string& lines_error() const { return lines_error_; }

private:
    std::map<std::string, Symbol> by_name_;
    std::multimap<std::uint32_t, std::string> by_address_;
    LineTable lines_;
    std::string lines_error_;
};

}  // namespace exboard
