// The Unicorn library this process runs is the build's, with our page-collection locks in
// place of Unicorn 2.0.1's (emulator/unicorn_page_locks.cpp): a library linked another way
// would run every store into a page with code through a walk of its blocks, slower and
// otherwise unnoticed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unicorn/unicorn.h>

#include "machine/unicorn_stores.h"

#ifdef EXBOARD_UNICORN_LIBRARY

namespace {

struct Definition { GElf_Addr value = 0; GElf_Xword size = 0; int count = 0; };

// The local and global function definitions of `names` in an ELF file's symbol table.
std::map<std::string, Definition> definitions(const std::string& path, std::initializer_list<const char*> names) {
    std::map<std::string, Definition> found;
    elf_version(EV_CURRENT);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return found;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    for (Elf_Scn* scn = nullptr; elf && (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        for (std::size_t i = 0; data && i < sh.sh_size / sh.sh_entsize; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym) || sym.st_shndx == SHN_UNDEF ||
                GELF_ST_TYPE(sym.st_info) != STT_FUNC)
                continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            for (const char* wanted : names)
                if (name && std::strcmp(name, wanted) == 0) {
                    Definition& d = found[wanted];
                    d.value = sym.st_value;
                    d.size = sym.st_size;
                    ++d.count;
                }
        }
    }
    if (elf) elf_end(elf);
    close(fd);
    return found;
}

struct Loaded { std::string path; ElfW(Addr) base = 0; };

Loaded loaded_unicorn() {
    Loaded out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* o = static_cast<Loaded*>(data);
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libunicorn") != std::string::npos || name.find("libexboard_unicorn") != std::string::npos) {
                o->path = name;
                o->base = info->dlpi_addr;
                return 1;
            }
            return 0;
        },
        &out);
    return out;
}

TEST(UnicornLibrary, TheLoadedLibraryRunsOurPageLocks) {
    const Loaded lib = loaded_unicorn();
    ASSERT_FALSE(lib.path.empty()) << "no Unicorn library is loaded in this process";
    char real[PATH_MAX], built[PATH_MAX];
    ASSERT_NE(realpath(lib.path.c_str(), real), nullptr) << lib.path;
    ASSERT_NE(realpath(EXBOARD_UNICORN_LIBRARY, built), nullptr) << EXBOARD_UNICORN_LIBRARY;
    EXPECT_STREQ(real, built) << "the tests run another Unicorn than the build's";

    const auto names = {"page_collection_lock_x86_64", "page_collection_unlock_x86_64"};
    const auto in_library = definitions(real, names);
    const auto ours = definitions(EXBOARD_PAGE_LOCKS_OBJECT, names);
    for (const char* name : names) {
        ASSERT_EQ(ours.count(name), 1u) << EXBOARD_PAGE_LOCKS_OBJECT << " does not define " << name;
        ASSERT_EQ(in_library.count(name), 1u) << real << " does not define " << name;
        EXPECT_EQ(in_library.at(name).count, 1) << name;
        EXPECT_EQ(in_library.at(name).size, ours.at(name).size)
            << real << "'s " << name << " is not ours: Unicorn's own walk is in place";
    }
    // Ours takes no locks and touches nothing, so it may be called with nothing at all.
    using Lock = void* (*)(void*, std::uint64_t, std::uint64_t);
    const auto lock = reinterpret_cast<Lock>(lib.base + in_library.at("page_collection_lock_x86_64").value);
    EXPECT_EQ(lock(nullptr, 0, 0xFFFFF), nullptr);
}

// The library lets a page's stores go after the first one (a plain host store from then on,
// which is what makes a store loop fast), and once asked to check every store, a memory hook
// sees each of them again, also those of code translated before the hook.
TEST(UnicornLibrary, StoresIntoAPageGoUncheckedUntilEveryStoreIsAsked) {
    ASSERT_NE(exboard_unicorn_unchecked_pages, nullptr) << "the library has no store checks of ours";
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_16, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0, 0x100000, UC_PROT_ALL), UC_ERR_OK);
    // As the CPU runs it: no exit address (which would have Unicorn drop what it translated
    // there); the HLT ends each run.
    ASSERT_EQ(uc_ctl_exits_enable(uc), UC_ERR_OK);
    // 1000h: l: inc word [1100h] / dec cx / jnz l / hlt: a counter in the page of the code.
    const std::uint8_t loop[] = {0xFF, 0x06, 0x00, 0x11, 0x49, 0x75, 0xF9, 0xF4};
    ASSERT_EQ(uc_mem_write(uc, 0x1000, loop, sizeof loop), UC_ERR_OK);
    const auto run = [&](std::uint16_t times) {
        std::uint32_t cx = times, zero = 0;
        uc_reg_write(uc, UC_X86_REG_ECX, &cx);
        uc_reg_write(uc, UC_X86_REG_DS, &zero);
        uc_reg_write(uc, UC_X86_REG_CS, &zero);
        return uc_emu_start(uc, 0x1000, 0, 0, 0);
    };
    ASSERT_EQ(run(1000), UC_ERR_OK);
    std::uint16_t counter = 0;
    uc_mem_read(uc, 0x1100, &counter, 2);
    EXPECT_EQ(counter, 1000);
    EXPECT_GE(exboard_unicorn_unchecked_pages(uc), 1u) << "every store took Unicorn's slow path";

    unsigned seen = 0;
    uc_hook h;
    ASSERT_EQ(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* n) {
                              ++*static_cast<unsigned*>(n);
                          }),
                          &seen, 1, 0),
              UC_ERR_OK);
    EXPECT_TRUE(exboard_unicorn_check_all_stores(uc));
    ASSERT_EQ(run(500), UC_ERR_OK);
    EXPECT_EQ(seen, 500u);
    exboard_unicorn_forget(uc);
    uc_close(uc);
}

}  // namespace

#endif
