// Program files as the board takes them from the host: a .COM image or an MZ executable, told
// apart by their first bytes as DOS does, checked against what NUVEK can load, and named as
// DOS would name them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace exboard {

// A program file that cannot be loaded (missing, a directory, empty, too large, a bad MZ
// header ...).
struct LoadError : std::runtime_error { using std::runtime_error::runtime_error; };

// A program file as read: a .COM image or an MZ executable, and its name as DOS would give it.
struct ProgramFile {
    enum class Format { Com, Exe };
    Format format = Format::Com;
    std::vector<std::uint8_t> bytes;
    std::string dos_name;   // e.g. "HELLO.EXE"
};

constexpr std::size_t COM_MAX_SIZE = 0xFF00;   // 65,280 bytes: a segment less the PSP
// The largest .EXE file read: the board's whole memory. An image and its header larger than
// that can never load, whatever the header says.
constexpr std::size_t PROGRAM_FILE_MAX_SIZE = 1u << 20;

// Reads and checks a .COM file; throws LoadError naming what is wrong.
std::vector<std::uint8_t> read_com_file(const std::string& path);
// Reads a .COM or an MZ (.EXE) file, telling them by their first bytes, and checks it (an MZ
// header against the memory NUVEK has); throws LoadError naming what is wrong. The file's
// type and size are looked at before anything is read.
ProgramFile read_program_file(const std::string& path);

}  // namespace exboard
