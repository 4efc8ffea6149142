/*
 * Turns the bytes of a DWARF line section into one sorted list of rows, then answers address
 * lookups from it by binary search. The parser takes the section unit by unit: it reads a unit's
 * header, numbers its files into a list shared by all units, then runs the unit's opcodes, which
 * append rows. Reads go through bounded cursors nested inside one another (section, unit, header,
 * extended opcode), so a wrong length cannot reach past its own window. Any refusal is thrown as
 * one local exception type and caught in one place, which leaves the table empty. Lookups depend
 * on the final sort.
 */
#include "board/line_table.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace exboard {

namespace {

// A refusal, naming where in the section it was found.
struct Bad : std::runtime_error { using std::runtime_error::runtime_error; };

std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// A cursor over [at, end) of one buffer; every read is checked against the end.
class Reader {
public:
    // Holds pointers into the caller's buffer and owns nothing, so the buffer must outlive the
    // cursor. A null buffer of size 0 makes a cursor with nothing left.
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* here() const { return p_; }

    // Compares sizes rather than forming a pointer past the end, so a huge count cannot wrap round
    // and pass.
    void need(std::size_t n, const char* what) const {
        if (left() < n) throw Bad(std::string(what) + " runs past its end");
    }
    // Little-endian whatever the host's byte order: the bytes 05 01 give 0x0105, 261. At most 8
    // bytes may be asked for, as a longer shift would be undefined.
    std::uint64_t fixed(unsigned bytes, const char* what) {
        need(bytes, what);
        std::uint64_t v = 0;
        for (unsigned k = 0; k < bytes; ++k) v |= static_cast<std::uint64_t>(p_[k]) << (8 * k);
        p_ += bytes;
        return v;
    }
    std::uint8_t u8(const char* what) { return static_cast<std::uint8_t>(fixed(1, what)); }
    // Seven bits to a byte, lowest first, the top bit saying that more follow: E5 8E 26 gives
    // 624485. The return stands before the length check, so a tenth byte (shift 63) is taken if it
    // is the last, and refused if it asks for another.
    std::uint64_t uleb(const char* what) {
        std::uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            need(1, what);
            const std::uint8_t b = *p_++;
            if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
            if (shift >= 63) throw Bad(std::string(what) + " is a number longer than 64 bits");
        }
    }
    // As uleb, but bit 6 of the last byte is the sign: 7F is -1, and 80 7F is -128.
    std::int64_t sleb(const char* what) {
        std::uint64_t v = 0;
        unsigned shift = 0;
        std::uint8_t b = 0;
        do {
            need(1, what);
            b = *p_++;
            if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
            if ((b & 0x80) && shift >= 70) throw Bad(std::string(what) + " is a number longer than 64 bits");
        } while (b & 0x80);
        // Fills the bits above those read with the sign. After ten bytes the shift is 70 and there
        // is nothing left to fill; shifting by that much would be undefined.
        if (shift < 64 && (b & 0x40)) v |= ~0ull << shift;
        return static_cast<std::int64_t>(v);
    }
    // Looks for the zero only within this cursor's window and leaves the cursor after it. An empty
    // string is a valid result, and the older headers use it to end their lists.
    std::string cstring(const char* what) {
        const std::uint8_t* z = std::find(p_, end_, std::uint8_t{0});
        if (z == end_) throw Bad(std::string(what) + " has no terminating zero");
        std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(z - p_));
        p_ = z + 1;
        return s;
    }
    // Takes the full 64-bit count as the section gives it, and compares before moving, so it is
    // not cut down to a smaller number on a 32-bit host.
    void skip(std::uint64_t n, const char* what) {
        if (n > left()) throw Bad(std::string(what) + " runs past its end");
        p_ += n;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The offset is checked before it is added to the pointer. An offset equal to the size is refused
// too, so with an empty section every offset is. The string is read by a cursor of its own,
// leaving the caller's place in the header alone.
std::string string_at(LineTable::Bytes section, std::uint64_t offset, const char* name) {
    if (offset >= section.size) throw Bad("a file name points at " + hex(offset) + ", past the end of " + name);
    Reader r(section.data + offset, section.size - offset);
    return r.cstring(name);
}

// DWARF's forms that a version 5 table's directories and files use.
enum : std::uint64_t {
    FORM_BLOCK = 0x09, FORM_DATA1 = 0x0b, FORM_DATA2 = 0x05, FORM_DATA4 = 0x06, FORM_DATA8 = 0x07,
    FORM_DATA16 = 0x1e, FORM_STRING = 0x08, FORM_STRP = 0x0e, FORM_UDATA = 0x0f, FORM_LINE_STRP = 0x1f,
};
enum : std::uint64_t { LNCT_PATH = 1, LNCT_DIRECTORY_INDEX = 2 };

struct Entry {
    std::string path;
    std::uint64_t directory = 0;
};

// One value of `form`: a string (a path) or a number; what is neither is skipped.
void read_form(Reader& r, std::uint64_t form, bool dwarf64, LineTable::Bytes line_str, LineTable::Bytes str,
               std::string* text, std::uint64_t* number) {
    // Each form moves the cursor by exactly its own length, even when the value is dropped,
    // because the next field starts where this one ends. Only the output that suits the form is
    // written; the other keeps the caller's value.
    const char* what = "a file entry";
    switch (form) {
        case FORM_STRING: *text = r.cstring(what); break;
        case FORM_LINE_STRP: *text = string_at(line_str, r.fixed(dwarf64 ? 8 : 4, what), ".debug_line_str"); break;
        case FORM_STRP: *text = string_at(str, r.fixed(dwarf64 ? 8 : 4, what), ".debug_str"); break;
        case FORM_UDATA: *number = r.uleb(what); break;
        case FORM_DATA1: *number = r.fixed(1, what); break;
        case FORM_DATA2: *number = r.fixed(2, what); break;
        case FORM_DATA4: *number = r.fixed(4, what); break;
        case FORM_DATA8: *number = r.fixed(8, what); break;
        case FORM_DATA16: r.skip(16, what); break;
        case FORM_BLOCK: r.skip(r.uleb(what), what); break;
        // The length of an unknown form is unknown as well, so nothing after it could be found:
        // the table is refused rather than read out of step.
        default: throw Bad("a file entry has form " + hex(form) + ", which this reader does not take");
    }
}

// The section first describes the fields of an entry as pairs of content type and form, then gives
// the number of entries, then the entries. Every field is read, but only paths and directory
// indices are kept. An entry without a path still takes its place, so the numbering of those after
// it holds.
std::vector<Entry> read_entries_v5(Reader& r, bool dwarf64, LineTable::Bytes line_str, LineTable::Bytes str,
                                   const char* what) {
    const unsigned formats = r.u8(what);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> format;
    for (unsigned k = 0; k < formats; ++k) {
        const std::uint64_t type = r.uleb(what);
        format.emplace_back(type, r.uleb(what));
    }
    const std::uint64_t count = r.uleb(what);
    if (count > LineTable::MAX_FILES)
        throw Bad(std::string(what) + " count " + std::to_string(count) + " is more than the " +
                  std::to_string(LineTable::MAX_FILES) + " a program has");
    // Without a format an entry would take no bytes, and the count alone would make entries out of
    // nothing.
    if (count > 0 && format.empty()) throw Bad(std::string(what) + " have entries but no format");
    std::vector<Entry> out;
    for (std::uint64_t n = 0; n < count; ++n) {
        Entry e;
        for (const auto& [type, form] : format) {
            std::string text;
            std::uint64_t number = 0;
            read_form(r, form, dwarf64, line_str, str, &text, &number);
            if (type == LNCT_PATH) e.path = text;
            if (type == LNCT_DIRECTORY_INDEX) e.directory = number;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// What a report shows of a source file: its name, without the directories of the machine it
// was built on.
std::string shown_name(const std::string& path) {
    // "/src/board/sio.cpp" becomes "sio.cpp". Only the forward slash divides; a name without one
    // is kept whole.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Works on local lists and hands them over only at the end, so one bad unit refuses the whole
// section, including the units read before it. `error` may be null.
bool LineTable::parse(Bytes line, Bytes line_str, Bytes str, std::string* error) {
    rows_.clear();
    files_.clear();
    std::vector<Row> rows;
    std::vector<std::string> files;
    std::size_t unit_offset = 0;
    try {
        Reader section(line.data, line.size);
        while (section.left() > 0) {
            unit_offset = static_cast<std::size_t>(section.here() - line.data);
            std::uint64_t length = section.fixed(4, "a unit's length");
            // The all-ones length announces the 64-bit format: the real length follows in 8 bytes,
            // and the header length and string offsets of this unit are then 8 bytes wide instead
            // of 4.
            const bool dwarf64 = length == 0xFFFFFFFFu;
            if (dwarf64) length = section.fixed(8, "a unit's length");
            else if (length >= 0xFFFFFFF0u) throw Bad("a unit's length " + hex(length) + " is a reserved value");
            if (length > section.left())
                throw Bad("the unit is " + std::to_string(length) + " bytes long, more than the " +
                          std::to_string(section.left()) + " left in the section");
            // The unit's window must be made before the section's cursor moves on. From here the
            // next unit's start depends on this length alone, not on how much of the unit gets
            // read.
            Reader unit(section.here(), static_cast<std::size_t>(length));
            section.skip(length, "the unit");

            const unsigned version = static_cast<unsigned>(unit.fixed(2, "the header"));
            if (version < 2 || version > 5)
                throw Bad("version " + std::to_string(version) + " is not one this reader knows (2 to 5)");
            if (version >= 5) {
                const unsigned address_size = unit.u8("the header");
                if (address_size != 4 && address_size != 8)
                    throw Bad("an address size of " + std::to_string(address_size) + " bytes (4 or 8 are read)");
                unit.u8("the header");   // segment selector size
            }
            const std::uint64_t header_length = unit.fixed(dwarf64 ? 8 : 4, "the header");
            if (header_length > unit.left()) throw Bad("the header's length runs past the unit");
            // The header gets its own window and the unit's cursor jumps past it, so the line
            // program starts where the header's length says, even if the header holds trailing
            // fields that are not read here.
            Reader header(unit.here(), static_cast<std::size_t>(header_length));
            unit.skip(header_length, "the header");
            const unsigned min_length = header.u8("the header");
            if (version >= 4) header.u8("the header");   // operations per instruction: one on x86
            const bool default_is_stmt = header.u8("the header") != 0;
            (void)default_is_stmt;
            // A signed byte: 0xFB is -5, which lets a special opcode step back in the source.
            const int line_base = static_cast<std::int8_t>(header.u8("the header"));
            const unsigned line_range = header.u8("the header");
            // The special opcodes divide by this.
            if (line_range == 0) throw Bad("a line range of 0");
            const unsigned opcode_base = header.u8("the header");
            if (opcode_base == 0) throw Bad("an opcode base of 0");
            // Indexed by opcode, slot 0 unused. Its size is the opcode base, so any code below the
            // base finds its operand count.
            std::vector<std::uint8_t> operands(opcode_base, 0);
            for (unsigned k = 1; k < opcode_base; ++k) operands[k] = header.u8("the opcodes' lengths");

            // The unit's files, as indices into `files` (its own numbering: from 1 before
            // version 5, from 0 from it on).
            std::vector<std::uint32_t> unit_files;
            // A name already known shares its entry in `files`, but `unit_files` grows on every
            // call: the opcodes select files by position, and skipping a duplicate would shift the
            // numbers after it.
            auto add_file = [&](const std::string& path) {
                if (files.size() >= MAX_FILES) throw Bad("more than " + std::to_string(MAX_FILES) + " files");
                const std::string name = shown_name(path);
                auto it = std::find(files.begin(), files.end(), name);
                if (it == files.end()) it = files.insert(files.end(), name);
                unit_files.push_back(static_cast<std::uint32_t>(it - files.begin()));
            };
            std::uint32_t first_file = 1;
            if (version >= 5) {
                // The directories are not used, since names are shown without them, but they must
                // be read to bring the cursor to the files.
                read_entries_v5(header, dwarf64, line_str, str, "the directories");
                for (const Entry& e : read_entries_v5(header, dwarf64, line_str, str, "the files")) add_file(e.path);
                first_file = 0;
            } else {
                while (!header.cstring("the directories").empty()) {
                }
                for (std::string name = header.cstring("the files"); !name.empty(); name = header.cstring("the files")) {
                    // Three numbers follow each name (directory, time, size), read only to reach
                    // the next name.
                    header.uleb("the files");
                    header.uleb("the files");
                    header.uleb("the files");
                    add_file(name);
                }
            }

            // The line program: its state machine, a row for each line's first address.
            std::uint64_t address = 0, file = 1;
            std::int64_t line_no = 1;
            // Adds a row from the current state, keeping the low 32 bits of the address. A file
            // number the unit does not have leaves UINT32_MAX, and a line outside 1 to UINT32_MAX
            // leaves 0; describe answers "" for both.
            auto emit = [&](bool end) {
                if (rows.size() >= MAX_ROWS) throw Bad("more than " + std::to_string(MAX_ROWS) + " rows");
                Row row{static_cast<std::uint32_t>(address), UINT32_MAX, 0, end};
                // The first test keeps the unsigned subtraction from wrapping, as file 0 would
                // before version 5.
                if (file >= first_file && file - first_file < unit_files.size())
                    row.file = unit_files[static_cast<std::size_t>(file - first_file)];
                if (line_no > 0 && line_no <= static_cast<std::int64_t>(UINT32_MAX))
                    row.line = static_cast<std::uint32_t>(line_no);
                rows.push_back(row);
            };
            auto reset = [&] {
                address = 0;
                file = 1;
                line_no = 1;
            };
            const char* op = "the line program";
            while (unit.left() > 0) {
                const unsigned code = unit.u8(op);
                // Tested before the standard opcodes, because a header with a low opcode base
                // gives some of their numbers to special ones.
                if (code >= opcode_base) {
                    // One byte moves both address and line. With opcode base 13, line base -5 and
                    // line range 14, code 75 gives 62: the address goes up by 62 / 14 = 4
                    // instructions and the line by -5 + 62 % 14 = 1.
                    const unsigned adjusted = code - opcode_base;
                    address += static_cast<std::uint64_t>(adjusted / line_range) * min_length;
                    line_no += line_base + static_cast<int>(adjusted % line_range);
                    emit(false);
                    continue;
                }
                switch (code) {
                    case 0: {
                        const std::uint64_t len = unit.uleb(op);
                        if (len == 0 || len > unit.left()) throw Bad("an extended opcode's length runs past the unit");
                        // The unit's cursor is moved past the whole opcode before it is looked at,
                        // so an unknown one, or operands left unread, cannot put the program out
                        // of step.
                        Reader ext(unit.here(), static_cast<std::size_t>(len));
                        unit.skip(len, op);
                        switch (ext.u8(op)) {
                            // The end row carries the address just past the sequence; the next
                            // sequence then starts from the initial state.
                            case 1: emit(true); reset(); break;
                            // The operand's width is whatever the opcode's length leaves, up to 8
                            // bytes.
                            case 2: address = ext.fixed(static_cast<unsigned>(std::min<std::size_t>(8, ext.left())), op); break;
                            case 3:
                                if (version < 5) {
                                    const std::string name = ext.cstring(op);
                                    add_file(name);
                                }
                                break;
                            default: break;   // a discriminator, or one a reader may pass over
                        }
                        break;
                    }
                    case 1: emit(false); break;
                    case 2: address += unit.uleb(op) * min_length; break;
                    case 3: {
                        // Kept in check before it is added, so that the sum cannot overflow.
                        const std::int64_t delta = unit.sleb(op);
                        line_no += std::max<std::int64_t>(-(1ll << 41), std::min<std::int64_t>(delta, 1ll << 41));
                        break;
                    }
                    // Not checked here: emit does that when a row is made.
                    case 4: file = unit.uleb(op); break;
                    // The address step of special opcode 255 without its line step or row: with
                    // base 13 and range 14, 242 / 14 = 17 instructions.
                    case 8: address += static_cast<std::uint64_t>((255 - opcode_base) / line_range) * min_length; break;
                    // A plain 16-bit number of bytes, not multiplied by the instruction length as
                    // the other advances are.
                    case 9: address += unit.fixed(2, op); break;
                    default:
                        // The rest carry no address or line (column, statement, basic block,
                        // prologue, epilogue, ISA): their operands passed over as the header
                        // gives their count.
                        for (unsigned k = 0; k < operands[code]; ++k) unit.uleb(op);
                        break;
                }
                // A line number walked out of range is kept in check so that it cannot wrap.
                line_no = std::max<std::int64_t>(-(1ll << 40), std::min<std::int64_t>(line_no, 1ll << 40));
            }
        }
    } catch (const Bad& e) {
        if (error) *error = ".debug_line: the unit at offset " + hex(unit_offset) + ": " + e.what();
        return false;
    }
    // In address order; at one address, a sequence's end before another's start, and the
    // rows of one sequence as they came (the last at an address is the one that holds).
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.address != b.address) return a.address < b.address;
        // If one sequence ends at 0x1020 and another starts there, the start sorts last and is the
        // row describe finds; the other way round the address would seem uncovered.
        return a.end && !b.end;
    });
    rows_ = std::move(rows);
    files_ = std::move(files);
    return true;
}

std::string LineTable::describe(std::uint32_t address) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                               [](std::uint32_t a, const Row& r) { return a < r.address; });
    // The address lies below every row, or the table is empty; there is no row to step back to.
    if (it == rows_.begin()) return "";
    --it;
    // Landing on an end row means the address is in a gap after a sequence. The file test also
    // catches the UINT32_MAX that emit leaves.
    if (it->end || it->line == 0 || it->file >= files_.size()) return "";
    return files_[it->file] + ":" + std::to_string(it->line);
}

}  // namespace exboard
