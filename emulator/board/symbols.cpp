#include "board/symbols.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace exboard {

namespace {
constexpr long long ELF_MAX_SIZE = 256ll << 20;
}  // namespace

bool SymbolTable::load(const std::string& elf_path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = elf_path + ": " + why;
        return false;
    };
    if (elf_version(EV_CURRENT) == EV_NONE) return fail("libelf is out of date");
    // Non-blocking, and its type looked at first: a FIFO would wait for a writer, a device
    // never end. A DOS program's symbols take kilobytes; a file of hundreds of megabytes
    // is not one's, and its sections would be read into memory whole.
    int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail("cannot open");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    if (st.st_size > ELF_MAX_SIZE) {
        ::close(fd);
        return fail("is " + std::to_string(st.st_size) + " bytes, larger than the " +
                    std::to_string(ELF_MAX_SIZE >> 20) + " MiB a program's symbols are read from");
    }
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf || elf_kind(elf) != ELF_K_ELF) {
        if (elf) elf_end(elf);
        ::close(fd);
        return fail("not an ELF file");
    }
    by_name_.clear();
    by_address_.clear();
    lines_ = LineTable{};
    lines_error_.clear();
    std::size_t names_index = 0;
    const bool have_names = elf_getshdrstrndx(elf, &names_index) == 0;
    LineTable::Bytes line, line_str, str;
    std::string compressed;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr)) continue;
        if (have_names && shdr.sh_type == SHT_PROGBITS) {
            const char* section = elf_strptr(elf, names_index, shdr.sh_name);
            const std::string name = section ? section : "";
            LineTable::Bytes* into = name == ".debug_line" ? &line : name == ".debug_line_str" ? &line_str
                                   : name == ".debug_str" ? &str : nullptr;
            if (into && (shdr.sh_flags & SHF_COMPRESSED)) {
                compressed = name;
            } else if (into) {
                Elf_Data* data = elf_getdata(scn, nullptr);
                if (data && data->d_buf) *into = {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
            }
        }
        if (shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) continue;
        std::size_t count = shdr.sh_size / shdr.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
            int type = GELF_ST_TYPE(sym.st_info);
            if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || sym.st_shndx == SHN_UNDEF ||
                sym.st_shndx == SHN_ABS)
                continue;
            const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
            if (!name || !*name || name[0] == '.' || name[0] == '$') continue;
            Symbol s{name, static_cast<std::uint32_t>(sym.st_value), static_cast<std::uint32_t>(sym.st_size),
                     type == STT_FUNC};
            if (by_name_.emplace(s.name, s).second) by_address_.emplace(s.address, s.name);
        }
    }
    // The line table is read while the file's sections are still mapped.
    if (!compressed.empty())
        lines_error_ = elf_path + ": its " + compressed + " is compressed, which is not read (no source lines)";
    else if (line.size > 0 && !lines_.parse(line, line_str, str, &lines_error_))
        lines_error_ = elf_path + ": " + lines_error_ + " (no source lines)";
    elf_end(elf);
    ::close(fd);
    if (by_name_.empty()) return fail("has no symbols");
    return true;
}

std::optional<SymbolTable::Symbol> SymbolTable::find(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::string SymbolTable::describe(std::uint32_t address) const {
    auto it = by_address_.upper_bound(address);
    if (it == by_address_.begin()) return "";
    --it;
    // Of several names at one address, prefer a function (the glue label over a local).
    auto range = by_address_.equal_range(it->first);
    const Symbol* best = nullptr;
    for (auto r = range.first; r != range.second; ++r) {
        const Symbol& s = by_name_.at(r->second);
        if (!best || (s.function && !best->function)) best = &s;
    }
    std::uint32_t delta = address - best->address;
    if (best->size != 0 && delta >= best->size && delta > 0x400) return "";
    if (delta == 0) return best->name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "+0x%x", delta);
    return best->name + buf;
}

std::vector<SymbolTable::Symbol> SymbolTable::around(std::uint32_t address, std::size_t before, std::size_t after) const {
    std::vector<Symbol> out;
    auto from = by_address_.lower_bound(address);
    auto it = from;
    for (std::size_t n = 0; n < before && it != by_address_.begin(); ++n) --it;
    for (; it != from; ++it) out.push_back(by_name_.at(it->second));
    for (std::size_t n = 0; n < after && it != by_address_.end(); ++n, ++it) out.push_back(by_name_.at(it->second));
    return out;
}

}  // namespace exboard
