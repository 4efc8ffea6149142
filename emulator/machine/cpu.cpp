#include "machine/cpu.h"

#include <unicorn/unicorn.h>

#include <csetjmp>
#include <csignal>

#include <cstring>

namespace exboard {

namespace {

// Unicorn 2.0.1 aborts the whole process ("tcg fatal error") when it translates FF /3 or FF /5
// with a register operand: a far CALL or JMP through a register, which the 386 itself refuses
// with an invalid-opcode fault. Such code reaches the translator before any hook sees it, so
// the abort is caught instead: while a slice runs, SIGABRT lands back in Cpu::run, which
// reports the fault. The Unicorn instance is not used again after that.
thread_local sigjmp_buf* abort_landing = nullptr;
struct sigaction abort_previous;

void on_abort(int sig) {
    if (abort_landing) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGABRT);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        siglongjmp(*abort_landing, 1);
    }
    sigaction(SIGABRT, &abort_previous, nullptr);
    raise(sig);
}

void catch_translator_aborts() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = on_abort;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, &abort_previous);
}

bool untranslatable_at(const std::uint8_t* p) {
    const unsigned reg = (p[1] >> 3) & 7;
    return p[0] == 0xFF && (p[1] >> 6) == 3 && (reg == 3 || reg == 5);
}

}  // namespace

void Cpu::check(int err, const char* call) const {
    if (err != UC_ERR_OK)
        throw CpuError(std::string(call) + " failed: " + uc_strerror(static_cast<uc_err>(err)));
}

Cpu::Cpu(CpuPorts ports) : ports_(std::move(ports)) {
    check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_X86_486), "uc_ctl_set_cpu_model");
    check(uc_mem_map(uc_, 0, MEMORY_SIZE, UC_PROT_ALL), "uc_mem_map");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_code), this, 1, 0),
          "uc_hook_add(UC_HOOK_CODE)");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Cpu::on_in), this, 1, 0, UC_X86_INS_IN),
          "uc_hook_add(UC_X86_INS_IN)");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Cpu::on_out), this, 1, 0, UC_X86_INS_OUT),
          "uc_hook_add(UC_X86_INS_OUT)");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_intr), this, 1, 0),
          "uc_hook_add(UC_HOOK_INTR)");
    catch_translator_aborts();
    // Real-mode power-on state of the parts that matter here.
    set_flags(0x0002);
}

Cpu::~Cpu() {
    // After a translator abort Unicorn's state is not to be trusted, not even to close it.
    if (uc_ && !poisoned_) uc_close(uc_);
}

// Counting every instruction costs about as much as Unicorn's own instruction limit (which
// is itself a per-instruction hook), and gives exact time stamps inside a slice.
void Cpu::on_code(uc_struct* uc, std::uint64_t address, std::uint32_t, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    if (self->stop_on_if_ && !self->stop_requested_ && self->executed_ < self->limit_) {
        std::uint32_t eflags = 0;
        if (uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags) == UC_ERR_OK && (eflags & FLAG_IF)) {
            // The instruction before this one set IF: the request is taken here, or after
            // this instruction when that one was STI.
            self->stop_on_if_ = false;
            self->limit_ = self->executing_valid_ && self->inhibits_interrupts(self->executing_linear_)
                               ? self->executed_ + 1
                               : self->executed_;
        }
    }
    if (!self->breakpoints_.empty() && self->breakpoints_.count(static_cast<std::uint32_t>(address)) &&
        !(self->executed_ == 0 && self->ignore_once_valid_ && self->ignore_once_ == address) &&
        !self->stop_requested_ && self->executed_ < self->limit_) {
        self->breakpoint_hit_ = true;
        self->stop_requested_ = true;
    }
    if (self->stop_requested_ || self->executed_ >= self->limit_) {
        // This instruction does not run in this slice; it will be counted when it does.
        // Unicorn leaves EIP holding the linear address when stopped here, so the slice's
        // end puts the right offset back.
        self->resume_linear_ = static_cast<std::uint32_t>(address);
        self->resume_valid_ = true;
        uc_emu_stop(uc);
        return;
    }
    ++self->executed_;
    self->executing_linear_ = static_cast<std::uint32_t>(address);
    self->executing_valid_ = true;
}

bool Cpu::inhibits_interrupts(std::uint32_t linear) const {
    std::uint8_t code[4];
    if (linear > MEMORY_SIZE - sizeof code) return false;
    read(linear, code, sizeof code);
    std::size_t i = 0;
    // Operand- and address-size and segment prefixes change nothing here.
    while (i < 3 && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0x26 || code[i] == 0x2E ||
                     code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65))
        ++i;
    if (code[i] == 0xFB || code[i] == 0x17) return true;   // sti, pop ss
    return code[i] == 0x8E && i + 1 < sizeof code && ((code[i + 1] >> 3) & 7) == 2;   // mov ss, r/m16
}

bool Cpu::interrupts_inhibited() const {
    return executing_valid_ && inhibits_interrupts(executing_linear_);
}

void Cpu::stop_when_interrupts_enabled() { stop_on_if_ = true; }

std::uint32_t Cpu::on_in(uc_struct*, std::uint32_t port, int size, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    return self->ports_.in(static_cast<std::uint16_t>(port), static_cast<std::uint8_t>(size));
}

void Cpu::on_out(uc_struct*, std::uint32_t port, int size, std::uint32_t value, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    self->ports_.out(static_cast<std::uint16_t>(port), static_cast<std::uint8_t>(size), value);
}

void Cpu::on_intr(uc_struct*, std::uint32_t intno, void* self_) {
    static_cast<Cpu*>(self_)->ports_.interrupt(intno);
}

bool Cpu::on_mem_write(uc_struct*, int, std::uint64_t address, int size, std::int64_t, void* watch_) {
    auto* w = static_cast<Watch*>(watch_);
    if (address + static_cast<std::uint64_t>(size) > w->begin && address < w->end)
        w->fn(static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
    return true;
}

void Cpu::watch_writes(std::uint32_t begin, std::uint32_t end,
                       std::function<void(std::uint32_t, unsigned)> fn) {
    auto w = std::make_unique<Watch>(Watch{begin, end, std::move(fn)});
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::on_mem_write), w.get(),
                      static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end) - 1),
          "uc_hook_add(UC_HOOK_MEM_WRITE)");
    watches_.push_back(std::move(w));
}

void Cpu::stop() {
    if (!running_) return;
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

Cpu::Slice Cpu::run(std::uint64_t limit) {
    Slice s{0, SliceEnd::Limit, {}};
    if (limit == 0) return s;
    executed_ = 0;
    limit_ = limit;
    stop_requested_ = false;
    resume_valid_ = false;
    running_ = true;
    if (poisoned_) {
        running_ = false;
        return Slice{0, SliceEnd::Fault, "invalid opcode"};
    }
    std::uint32_t begin = (static_cast<std::uint32_t>(cs()) << 4) + ip();
    sigjmp_buf landing;
    uc_err err;
    if (sigsetjmp(landing, 0) == 0) {
        abort_landing = &landing;
        err = uc_emu_start(uc_, begin, 0xFFFFFFFFu, 0, 0);
        abort_landing = nullptr;
    } else {
        abort_landing = nullptr;
        running_ = false;
        poisoned_ = true;
        return Slice{executed_, SliceEnd::Fault, untranslatable_fault()};
    }
    running_ = false;
    if (resume_valid_ && err == UC_ERR_OK)
        set_reg32(UC_X86_REG_EIP, (resume_linear_ - (static_cast<std::uint32_t>(cs()) << 4)) & 0xFFFFu);
    s.executed = executed_;
    if (err == UC_ERR_INSN_INVALID && executing_valid_ && executing_linear_ < MEMORY_SIZE - 1 &&
        read8(executing_linear_) == 0xCD && read8(executing_linear_ + 1) == 6) {
        // Unicorn stops at exception 6 whatever raised it, so a plain INT 6 comes back as an
        // invalid instruction. It is a software interrupt like any other: hand it on with IP
        // past the instruction, as the interrupt hook has it.
        set_reg32(UC_X86_REG_EIP, static_cast<std::uint16_t>(executing_ip() + 2));
        ports_.interrupt(6);
        err = UC_ERR_OK;
        stop_requested_ = true;   // the slice ends here, as after any stop from a hook
    }
    if (err != UC_ERR_OK) {
        s.end = SliceEnd::Fault;
        switch (err) {
            case UC_ERR_INSN_INVALID: s.fault = "invalid opcode"; break;
            case UC_ERR_READ_UNMAPPED: s.fault = "read of unmapped memory"; break;
            case UC_ERR_WRITE_UNMAPPED: s.fault = "write to unmapped memory"; break;
            case UC_ERR_FETCH_UNMAPPED: s.fault = "jump into unmapped memory"; break;
            case UC_ERR_EXCEPTION: s.fault = "unhandled CPU exception"; break;
            default: s.fault = std::string("CPU stopped: ") + uc_strerror(err); break;
        }
    } else if (breakpoint_hit_) {
        s.end = SliceEnd::Breakpoint;
    } else if (stop_requested_) {
        s.end = SliceEnd::Stopped;
    } else if (executed_ < limit) {
        // Unicorn ends emulation by itself only at HLT.
        s.end = SliceEnd::Halted;
    }
    stop_requested_ = false;
    stop_on_if_ = false;
    breakpoint_hit_ = false;
    ignore_once_valid_ = false;
    return s;
}

void Cpu::add_breakpoint(std::uint32_t linear) {
    // The code hook sees every instruction, so nothing translated needs flushing.
    breakpoints_.insert(linear);
}
void Cpu::remove_breakpoint(std::uint32_t linear) { breakpoints_.erase(linear); }

bool Cpu::on_access(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* watch_) {
    auto* w = static_cast<AccessWatch*>(watch_);
    if (address + static_cast<std::uint64_t>(size) > w->begin && address < w->end)
        w->fn(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE);
    return true;
}

int Cpu::add_access_watch(std::uint32_t begin, std::uint32_t end, Access kind, AccessFn fn) {
    if (end <= begin) throw CpuError("an empty memory watch");
    auto w = std::make_unique<AccessWatch>(AccessWatch{begin, end, std::move(fn), {0, 0}, 0, next_access_handle_++});
    // An access that starts up to 3 bytes before the range can still overlap it; on_access
    // checks the overlap itself.
    const std::uint64_t first = begin >= 3 ? begin - 3 : 0;
    for (int type : {UC_HOOK_MEM_WRITE, UC_HOOK_MEM_READ}) {
        const bool wanted = type == UC_HOOK_MEM_WRITE ? (static_cast<int>(kind) & static_cast<int>(Access::Write))
                                                      : (static_cast<int>(kind) & static_cast<int>(Access::Read));
        if (!wanted) continue;
        uc_hook h;
        check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Cpu::on_access), w.get(), first,
                          static_cast<std::uint64_t>(end) - 1),
              type == UC_HOOK_MEM_WRITE ? "uc_hook_add(UC_HOOK_MEM_WRITE)" : "uc_hook_add(UC_HOOK_MEM_READ)");
        w->hooks[w->hook_count++] = h;
    }
    const int handle = w->handle;
    access_watches_.push_back(std::move(w));
    return handle;
}

void Cpu::remove_access_watch(int handle) {
    for (auto it = access_watches_.begin(); it != access_watches_.end(); ++it) {
        if ((*it)->handle != handle) continue;
        for (int i = 0; i < (*it)->hook_count; ++i) check(uc_hook_del(uc_, (*it)->hooks[i]), "uc_hook_del");
        access_watches_.erase(it);
        return;
    }
}

// The instruction the translator choked on lies at or after the last one executed, within
// the block being translated: the first FF /3 or FF /5 register form from there on.
std::string Cpu::untranslatable_fault() {
    std::uint32_t from = executed_ ? executing_linear_ : (static_cast<std::uint32_t>(cs()) << 4) + ip();
    std::uint8_t window[256];
    std::size_t n = std::min<std::size_t>(sizeof window, MEMORY_SIZE - std::min(from, MEMORY_SIZE));
    if (n >= 2 && uc_mem_read(uc_, from, window, n) == UC_ERR_OK) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (!untranslatable_at(window + i)) continue;
            fault_linear_ = from + static_cast<std::uint32_t>(i);
            fault_known_ = true;
            break;
        }
    }
    return "invalid opcode";
}

std::uint16_t Cpu::reg16(int r) const {
    std::uint16_t v = 0;
    check(uc_reg_read(uc_, r, &v), "uc_reg_read");
    return v;
}
std::uint32_t Cpu::reg32(int r) const {
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, r, &v), "uc_reg_read");
    return v;
}
void Cpu::set_reg16(int r, std::uint16_t v) { check(uc_reg_write(uc_, r, &v), "uc_reg_write"); }
void Cpu::set_reg32(int r, std::uint32_t v) { check(uc_reg_write(uc_, r, &v), "uc_reg_write"); }

std::uint16_t Cpu::cs() const { return reg16(UC_X86_REG_CS); }
std::uint16_t Cpu::ip() const { return reg16(UC_X86_REG_IP); }
std::uint16_t Cpu::executing_ip() const {
    return static_cast<std::uint16_t>(executing_linear_ - (static_cast<std::uint32_t>(cs()) << 4));
}
std::uint16_t Cpu::flags() const { return static_cast<std::uint16_t>(reg32(UC_X86_REG_EFLAGS)); }
void Cpu::set_flags(std::uint16_t value) {
    std::uint32_t e = (reg32(UC_X86_REG_EFLAGS) & 0xFFFF0000u) | value | 0x0002u;
    set_reg32(UC_X86_REG_EFLAGS, e);
}
void Cpu::jump(std::uint16_t cs, std::uint16_t ip) {
    executing_valid_ = false;
    set_reg16(UC_X86_REG_CS, cs);
    set_reg32(UC_X86_REG_EIP, ip);
}

void Cpu::read(std::uint32_t linear, void* dst, std::size_t size) const {
    if (linear >= MEMORY_SIZE || size > MEMORY_SIZE - linear) throw CpuError("memory read outside the 1 MiB");
    check(uc_mem_read(uc_, linear, dst, size), "uc_mem_read");
}
void Cpu::write(std::uint32_t linear, const void* src, std::size_t size) {
    if (linear >= MEMORY_SIZE || size > MEMORY_SIZE - linear) throw CpuError("memory write outside the 1 MiB");
    check(uc_mem_write(uc_, linear, src, size), "uc_mem_write");
}
std::uint8_t Cpu::read8(std::uint32_t a) const { std::uint8_t v; read(a, &v, 1); return v; }
std::uint16_t Cpu::read16(std::uint32_t a) const {
    std::uint8_t b[2]; read(a, b, 2); return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
void Cpu::write8(std::uint32_t a, std::uint8_t v) { write(a, &v, 1); }
void Cpu::write16(std::uint32_t a, std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    write(a, b, 2);
}

void Cpu::push16(std::uint16_t value) {
    std::uint16_t sp = static_cast<std::uint16_t>(reg16(UC_X86_REG_SP) - 2);
    set_reg16(UC_X86_REG_SP, sp);
    write16((static_cast<std::uint32_t>(reg16(UC_X86_REG_SS)) << 4) + sp, value);
}
std::uint16_t Cpu::pop16() {
    std::uint16_t sp = reg16(UC_X86_REG_SP);
    std::uint16_t v = read16((static_cast<std::uint32_t>(reg16(UC_X86_REG_SS)) << 4) + sp);
    set_reg16(UC_X86_REG_SP, static_cast<std::uint16_t>(sp + 2));
    return v;
}

void Cpu::enter_interrupt(std::uint8_t vector) {
    std::uint16_t fl = flags();
    push16(fl);
    push16(cs());
    push16(ip());
    set_flags(static_cast<std::uint16_t>(fl & ~(FLAG_IF | FLAG_TF)));
    std::uint16_t off = read16(vector * 4u), seg = read16(vector * 4u + 2);
    jump(seg, off);
}

}  // namespace exboard
