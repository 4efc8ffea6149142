# gdb set-up for EXAM.COM on exboard:   gdb -x scripts/exam.gdb build/exam.elf
# with exboard started as `exboard -s build/EXAM.COM` (-S holds the board at its first
# instruction until gdb says continue). Another port: gdb -ex 'set $exboard_port = 5555' -x ...
#
# exboard shows the program at offsets in its own segment, so exam.elf's symbols, lines and
# variables match as they are; what lies below the program (the vector table, NUVEK) shows at
# 0x100000 plus its linear address, and NUVEK's entry points have names of their own, which
# exboard hands gdb when it connects. The code is 16-bit real-mode code (with 32-bit
# prefixes), which gdb disassembles right only as i8086.
set osabi none
set architecture i8086
# The program's texts are EUC-KR: printed strings show as Korean, not as octal escapes.
set target-charset EUC-KR

# `monitor linear on` makes every address linear: the program's symbols move to where its
# segment starts (and back with `monitor linear off`), NUVEK's names follow, and the registers
# are read again.
#
# The program's frames in linear addresses: a real-mode call pushes its return address as an
# offset in CS (an interrupt pushes IP and CS), and gdb's own unwinders take a saved return
# address for the caller's PC as it is. In the program's view, where CS's base is the view's
# origin, that is right; in linear addresses every caller would be a place in the vector
# table. ExboardLinearFrames, on only in linear addresses, reads the program's call-frame
# information from its ELF file (.debug_frame, as the compiler wrote it) and does what gdb's
# DWARF unwinder does, with the segments' bases added: the caller's PC is CS*16 plus the
# offset, and a stack pointer the code saved in memory is an offset in SS. NUVEK's frames have
# call-frame information of their own, which exboard makes for the view; a frame the unwinder
# cannot follow is left to gdb.
python
import re
import struct

import gdb.unwinder

# DWARF's register numbers for i386.
_REGS = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"]
_EBP, _EIP = 5, 8
_KEPT = ["eax", "ecx", "edx", "ebx", "ebp", "esi", "edi", "eflags", "ss", "ds", "es", "fs", "gs"]


class _Unknown(Exception):
    """Call-frame information this unwinder does not follow."""


def _uleb(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def _sleb(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            if b & 0x40:
                value -= 1 << shift
            return value, at


def _debug_frame(path):
    """The .debug_frame section of a little-endian ELF32 file, or b""."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] != b"\x7fELF\x01":
        return b""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<IIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    for name, _type, _flags, _addr, offset, size in headers:
        end = data.index(b"\0", names + name)
        if data[names + name:end] == b".debug_frame":
            return data[offset:offset + size]
    return b""


class _Cfi:
    """The program's FDEs: (start, end, CIE's initial instructions, the FDE's, factors)."""

    def __init__(self, path):
        self.fdes = []
        data = _debug_frame(path)
        cies = {}
        at = 0
        while at + 8 <= len(data):
            length, = struct.unpack_from("<I", data, at)
            if length == 0xFFFFFFFF:
                raise _Unknown("64-bit DWARF")
            body, end = at + 4, at + 4 + length
            cie_id, = struct.unpack_from("<I", data, body)
            if cie_id == 0xFFFFFFFF:
                version = data[body + 4]
                p = data.index(b"\0", body + 5)
                augmentation = data[body + 5:p]
                p += 1
                if version >= 4:
                    p += 2   # address and segment selector sizes
                code_align, p = _uleb(data, p)
                data_align, p = _sleb(data, p)
                if version == 1:
                    p += 1
                else:
                    _, p = _uleb(data, p)
                cies[at] = (code_align, data_align, data[p:end]) if not augmentation else None
            else:
                cie = cies.get(cie_id)
                start, size = struct.unpack_from("<II", data, body + 4)
                if cie:
                    self.fdes.append((start, start + size, cie[2], data[body + 12:end], cie[0], cie[1]))
            at = end

    def find(self, offset):
        for fde in self.fdes:
            if fde[0] <= offset < fde[1]:
                return fde
        return None


def _rules(fde, offset):
    """The CFA's rule and the registers' at `offset`: what the instructions say up to there."""
    start, _end, initial, instructions, code_align, data_align = fde
    state = {"cfa": None, "regs": {}}
    initial_regs = {}
    stack = []

    def run(code, until, location, is_initial):
        at = 0
        while at < len(code):
            op = code[at]
            at += 1
            high, low = op & 0xC0, op & 0x3F
            if high == 0x40:
                location += low * code_align
                if location > until:
                    return
                continue
            if high == 0x80:
                n, at = _uleb(code, at)
                state["regs"][low] = ("offset", n * data_align)
                continue
            if high == 0xC0:
                state["regs"].pop(low, None)
                if low in initial_regs:
                    state["regs"][low] = initial_regs[low]
                continue
            if op == 0x00:
                continue
            if op in (0x02, 0x03, 0x04):
                size = {0x02: 1, 0x03: 2, 0x04: 4}[op]
                delta = int.from_bytes(code[at:at + size], "little")
                at += size
                location += delta * code_align
                if location > until:
                    return
            elif op == 0x01:
                location = int.from_bytes(code[at:at + 4], "little")
                at += 4
                if location > until:
                    return
            elif op in (0x05, 0x11, 0x14):
                reg, at = _uleb(code, at)
                if op == 0x11:
                    n, at = _sleb(code, at)
                else:
                    n, at = _uleb(code, at)
                state["regs"][reg] = ("val_offset" if op == 0x14 else "offset", n * data_align)
            elif op == 0x06:
                reg, at = _uleb(code, at)
                state["regs"].pop(reg, None)
                if reg in initial_regs:
                    state["regs"][reg] = initial_regs[reg]
            elif op == 0x07:
                reg, at = _uleb(code, at)
                state["regs"][reg] = ("undefined",)
            elif op == 0x08:
                reg, at = _uleb(code, at)
                state["regs"].pop(reg, None)
            elif op == 0x0A:
                stack.append((state["cfa"], dict(state["regs"])))
            elif op == 0x0B:
                state["cfa"], state["regs"] = stack.pop()
            elif op in (0x0C, 0x12):
                reg, at = _uleb(code, at)
                n, at = (_sleb if op == 0x12 else _uleb)(code, at)
                state["cfa"] = ("reg", reg, n * (data_align if op == 0x12 else 1))
            elif op == 0x0D:
                reg, at = _uleb(code, at)
                if not state["cfa"] or state["cfa"][0] != "reg":
                    raise _Unknown("a CFA register without an offset")
                state["cfa"] = ("reg", reg, state["cfa"][2])
            elif op in (0x0E, 0x13):
                n, at = (_sleb if op == 0x13 else _uleb)(code, at)
                if not state["cfa"] or state["cfa"][0] != "reg":
                    raise _Unknown("a CFA offset without a register")
                state["cfa"] = ("reg", state["cfa"][1], n * (data_align if op == 0x13 else 1))
            elif op == 0x0F:
                n, at = _uleb(code, at)
                state["cfa"] = ("expr", code[at:at + n])
                at += n
            elif op in (0x10, 0x16):
                reg, at = _uleb(code, at)
                n, at = _uleb(code, at)
                state["regs"][reg] = ("expr" if op == 0x10 else "val_expr", code[at:at + n])
                at += n
            else:
                raise _Unknown("DW_CFA 0x%02x" % op)
        return

    run(initial, float("inf"), start, True)
    initial_regs.update(state["regs"])
    run(instructions, offset, start, False)
    return state["cfa"], state["regs"]


class _Values:
    """What an expression works on: registers and memory, as linear addresses. A number read
    from memory is an offset in SS when it is then used as an address."""

    def __init__(self, frame, ss_base):
        self.frame, self.ss_base = frame, ss_base
        self.inferior = gdb.selected_inferior()
        self.last_read = None   # where the last deref_size 2 read (an IRET frame's IP)

    def reg(self, n):
        if n >= len(_REGS):
            raise _Unknown("DWARF register %d" % n)
        return int(self.frame.read_register(_REGS[n])) & 0xFFFFFFFF

    def read(self, address, size):
        return int.from_bytes(bytes(self.inferior.read_memory(address, size)), "little")

    def evaluate(self, code, pushed=None):
        """(value, from memory) at the top of the stack after `code`."""
        stack = [] if pushed is None else [(pushed, False)]
        at = 0
        while at < len(code):
            op = code[at]
            at += 1
            if 0x70 <= op <= 0x8F:
                n, at = _sleb(code, at)
                stack.append(((self.reg(op - 0x70) + n) & 0xFFFFFFFF, False))
            elif 0x30 <= op <= 0x4F:
                stack.append((op - 0x30, False))
            elif op == 0x10:
                n, at = _uleb(code, at)
                stack.append((n, False))
            elif op in (0x06, 0x94):
                size = 4
                if op == 0x94:
                    size = code[at]
                    at += 1
                address, offset = stack.pop()
                if offset:
                    address += self.ss_base
                if size == 2:
                    self.last_read = address
                stack.append((self.read(address, size), True))
            elif op == 0x23:
                n, at = _uleb(code, at)
                value, offset = stack.pop()
                stack.append(((value + n) & 0xFFFFFFFF, offset))
            elif op in (0x22, 0x1C):
                b, b_offset = stack.pop()
                a, a_offset = stack.pop()
                stack.append((((a + b) if op == 0x22 else (a - b)) & 0xFFFFFFFF, a_offset or b_offset))
            else:
                raise _Unknown("DW_OP 0x%02x" % op)
        return stack[-1]

    def address(self, code, pushed=None):
        value, offset = self.evaluate(code, pushed)
        return value + self.ss_base if offset else value


class _FrameId:
    def __init__(self, sp, pc):
        self.sp, self.pc = gdb.Value(sp), gdb.Value(pc)


class ExboardLinearFrames(gdb.unwinder.Unwinder):
    """The program's frames in linear addresses, with CS's and SS's bases added."""

    def __init__(self):
        super().__init__("exboard linear frames")
        self.base = 0          # where the program's segment starts; 0: the program's view
        self.cfi = None
        self.path = None
        self.interrupted = set()   # caller PCs an IRET frame gave: exact, not after a call

    def follow(self, base, path):
        self.base = base
        self.interrupted.clear()
        if path != self.path:
            self.path = path
            try:
                self.cfi = _Cfi(path) if path else None
            except (OSError, ValueError, IndexError, struct.error, _Unknown):
                self.cfi = None

    def __call__(self, pending):
        if not self.base:
            return None
        try:
            return self.unwind(pending)
        except Exception:   # rules it does not know, memory it cannot read: gdb's own then
            return self.stop(pending)

    def stop(self, pending):
        # Left to gdb: outside the program (NUVEK's frames have call-frame information of
        # their own, made for the view), or its outermost frame.
        return None

    def unwind(self, pending):
        pc = int(pending.read_register("eip")) & 0xFFFFFFFF
        cs = int(pending.read_register("cs")) & 0xFFFF
        ss = int(pending.read_register("ss")) & 0xFFFF
        # After a call the PC is the instruction after it: its rules are those of the call.
        # (Functions inlined there are frames of gdb's own, which its inline unwinder makes
        # before any other is asked.)
        lookup = pc if pending.level() == 0 or pc in self.interrupted else pc - 1
        fde = self.cfi.find(lookup - self.base) if self.cfi else None
        if fde is None or cs * 16 != self.base:
            return self.stop(pending)
        cfa_rule, rules = _rules(fde, lookup - self.base)
        values = _Values(pending, ss * 16)
        if cfa_rule is None:
            raise _Unknown("no CFA")
        if cfa_rule[0] == "reg":
            cfa = (values.reg(cfa_rule[1]) + cfa_rule[2]) & 0xFFFFFFFF
        else:
            cfa = values.address(cfa_rule[1])
        rule = rules.get(_EIP)
        if rule is None or rule[0] == "undefined":
            return self.stop(pending)
        caller_cs = cs
        if rule[0] == "offset":
            ip = values.read(cfa + rule[1], 4)
        elif rule[0] == "val_expr":
            values.last_read = None
            ip, _ = values.evaluate(rule[1], cfa)
            if values.last_read is None:
                raise _Unknown("a return address not read from an interrupt's frame")
            caller_cs = values.read(values.last_read + 2, 2)
        else:
            raise _Unknown("return address rule %s" % rule[0])
        caller_pc = caller_cs * 16 + (ip & 0xFFFF)
        if rule[0] == "val_expr":
            self.interrupted.add(caller_pc)
        info = pending.create_unwind_info(_FrameId(cfa, self.base + fde[0]))
        info.add_saved_register("eip", gdb.Value(caller_pc).cast(pending.read_register("eip").type))
        info.add_saved_register("esp", gdb.Value(cfa).cast(pending.read_register("esp").type))
        info.add_saved_register("cs", gdb.Value(caller_cs).cast(pending.read_register("cs").type))
        for name in _KEPT:
            n = _REGS.index(name) if name in _REGS else None
            r = rules.get(n) if n is not None else None
            value = pending.read_register(name)
            if r is not None:
                if r[0] == "offset":
                    saved = values.read(cfa + r[1], 4)
                elif r[0] == "expr":
                    saved = values.read(values.address(r[1], cfa), 4)
                elif r[0] == "val_offset":
                    saved = (cfa + r[1]) & 0xFFFFFFFF
                else:
                    raise _Unknown("register rule %s" % r[0])
                if n == _EBP and r[0] != "val_offset":
                    # EBP as exboard shows it in linear addresses: SS*16 plus BP.
                    saved = ss * 16 + (saved & 0xFFFF)
                value = gdb.Value(saved).cast(value.type)
            info.add_saved_register(name, value)
        return info


exboard_linear_frames = ExboardLinearFrames()
gdb.unwinder.register_unwinder(None, exboard_linear_frames, replace=True)


def _exboard_follow_view():
    try:
        said = gdb.execute("monitor linear", to_string=True)
    except gdb.error:
        return
    m = re.search(r"addresses are linear .* starts at ([0-9A-Fa-f]+)", said)
    offset = int(m.group(1), 16) if m else 0
    if getattr(_exboard_follow_view, "offset", 0) == offset:
        return
    _exboard_follow_view.offset = offset
    program = gdb.current_progspace().filename
    exboard_linear_frames.follow(offset, program)
    gdb.execute("maintenance flush register-cache", to_string=True)
    if program:
        confirm = gdb.parameter("confirm")
        gdb.execute("set confirm off")
        try:
            quoted = '"%s"' % program.replace("\\", "\\\\").replace('"', '\\"')
            gdb.execute("symbol-file -o 0x%x %s" % (offset, quoted), to_string=True)
        finally:
            gdb.execute("set confirm %s" % ("on" if confirm else "off"))
    gdb.execute("sharedlibrary", to_string=True)
end
# `monitor back ...` and `monitor forward` move the board in time: what gdb holds of its
# registers is read again.
define hookpost-monitor
  python _exboard_follow_view()
  maintenance flush register-cache
end

if $_isvoid($exboard_port)
  set $exboard_port = 1234
end
eval "target remote 127.0.0.1:%d", $exboard_port
# NUVEK's names (gdb reads them by itself only when it was given the program's ELF file).
sharedlibrary
