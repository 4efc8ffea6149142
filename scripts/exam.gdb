# gdb set-up for EXAM.COM on exboard:   gdb -x scripts/exam.gdb build/exam.elf
# with exboard started as `exboard -s build/EXAM.COM` (-S holds the board at its first
# instruction until gdb says continue). Another port: gdb -ex 'set $exboard_port = 5555' -x ...
#
# exboard shows the program at offsets in its own segment, so exam.elf's symbols, lines and
# variables match as they are. The code is 16-bit real-mode code (with 32-bit prefixes), which
# gdb disassembles right only as i8086.
set osabi none
set architecture i8086
# The program's texts are EUC-KR: printed strings show as Korean, not as octal escapes.
set target-charset EUC-KR
if $_isvoid($exboard_port)
  set $exboard_port = 1234
end
eval "target remote 127.0.0.1:%d", $exboard_port
