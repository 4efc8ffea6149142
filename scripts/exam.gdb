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
# are read again. Backtraces then stop at the innermost frame (as the monitor says): the
# return addresses on the stack are offsets in CS, which gdb would take for linear addresses
# in the vector table; `finish` and `up` say there is no outer frame instead of going there.
python
import re

def _exboard_follow_view():
    try:
        said = gdb.execute("monitor linear", to_string=True)
    except gdb.error:
        return
    m = re.search(r"addresses are linear .* starts at ([0-9A-Fa-f]+)", said)
    offset = int(m.group(1), 16) if m else 0
    if getattr(_exboard_follow_view, "offset", 0) == offset:
        return
    if offset and not getattr(_exboard_follow_view, "offset", 0):
        _exboard_follow_view.limit = gdb.parameter("backtrace limit")
        gdb.execute("set backtrace limit 1")
    elif not offset:
        limit = getattr(_exboard_follow_view, "limit", None)
        gdb.execute("set backtrace limit %s" % ("unlimited" if not limit else limit))
    _exboard_follow_view.offset = offset
    gdb.execute("maintenance flush register-cache", to_string=True)
    program = gdb.current_progspace().filename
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
