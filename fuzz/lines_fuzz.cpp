// A program's line table: any bytes as .debug_line (the first 64 also as .debug_line_str, so
// that the names it points at are bytes of the input too). A table is read or refused with a
// reason; a read past the input, a crash or a table larger than its bound is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/line_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    exboard::LineTable t;
    std::string why;
    const exboard::LineTable::Bytes line{data, size}, names{data, size < 64 ? size : 64};
    if (!t.parse(line, names, names, &why)) {
        if (why.empty() || !t.empty()) __builtin_trap();
        return 0;
    }
    for (std::uint32_t a = 0; a < 0x10000; a += 97) (void)t.describe(a);
    return 0;
}
