// Boot and program loading.
#include <unicorn/unicorn.h>

#include "machine/cpu.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"

namespace exboard {

Nuvek::Nuvek(Cpu& cpu, IoBus& bus, Host host) : cpu_(cpu), bus_(bus), host_(std::move(host)) {}

void Nuvek::boot() {
    std::vector<std::uint8_t> img = resident::image();
    cpu_.write(linear(0), img.data(), img.size());

    for (unsigned v = 0; v < 256; ++v) boot_vectors_[v] = {SEGMENT, resident::IRET_STUB};
    for (unsigned v = 0x08; v <= 0x0F; ++v) boot_vectors_[v] = {SEGMENT, resident::IRQ_EOI_STUB};
    boot_vectors_[0x08] = {SEGMENT, resident::TIMER_HANDLER};
    boot_vectors_[0x0C] = {SEGMENT, resident::CONSOLE_RX_HANDLER};
    boot_vectors_[0x1C] = {SEGMENT, resident::USER_TICK};
    boot_vectors_[0x20] = {SEGMENT, resident::EXIT_ENTRY};
    boot_vectors_[0x21] = {SEGMENT, resident::DOS_ENTRY};
    for (unsigned v = 0; v < 256; ++v) {
        cpu_.write16(v * 4u, boot_vectors_[v].offset);
        cpu_.write16(v * 4u + 2, boot_vectors_[v].segment);
    }

    // The console: 8N1 at divisor 13, receive interrupt on, a stale byte discarded.
    const Origin o = Origin::Console;
    bus_.out(CONSOLE_PORT + 3, 1, 0x80, o);
    bus_.out(CONSOLE_PORT + 0, 1, CONSOLE_DIVISOR & 0xFF, o);
    bus_.out(CONSOLE_PORT + 1, 1, CONSOLE_DIVISOR >> 8, o);
    bus_.out(CONSOLE_PORT + 3, 1, 0x03, o);
    bus_.out(CONSOLE_PORT + 1, 1, 0x01, o);
    bus_.in(CONSOLE_PORT + 0, 1, o);
    // The PIC: only the timer (IRQ0) and the console (IRQ4) let through.
    bus_.out(0x21, 1, 0xFF & ~0x01 & ~0x10, o);
}

void Nuvek::load(const std::vector<std::uint8_t>& image) {
    const std::uint32_t psp = static_cast<std::uint32_t>(PSP_SEGMENT) << 4;
    std::vector<std::uint8_t> seg(0x10000, 0);
    seg[0x00] = 0xCD;  // int 20h: a program that returns from its entry point ends here
    seg[0x01] = 0x20;
    seg[0x02] = static_cast<std::uint8_t>(MEMORY_TOP_SEGMENT & 0xFF);
    seg[0x03] = static_cast<std::uint8_t>(MEMORY_TOP_SEGMENT >> 8);
    seg[0x50] = 0xCD;  // int 21h; retf: DOS's far-call entry
    seg[0x51] = 0x21;
    seg[0x52] = 0xCB;
    seg[0x80] = 0x00;  // empty command tail
    seg[0x81] = 0x0D;
    seg[PSP_CALL_TRAP] = 0xCD;  // the test harness's return trap
    seg[PSP_CALL_TRAP + 1] = 0xE2;
    std::copy(image.begin(), image.end(), seg.begin() + 0x100);
    cpu_.write(psp, seg.data(), seg.size());

    for (int r : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS}) cpu_.set_reg16(r, PSP_SEGMENT);
    for (int r : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                  UC_X86_REG_EDI, UC_X86_REG_EBP})
        cpu_.set_reg32(r, 0);
    cpu_.set_reg32(UC_X86_REG_ESP, 0xFFFE);  // the zero word at FFFE is already there
    cpu_.set_flags(Cpu::FLAG_IF);
    cpu_.jump(PSP_SEGMENT, 0x0100);
}

}  // namespace exboard
