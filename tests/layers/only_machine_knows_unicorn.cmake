# Only machine/ speaks to Unicorn: everything above names registers with machine/reg.h.
# Fails naming each file outside emulator/machine/ that includes a Unicorn header or uses
# one of Unicorn's register ids.
set(found "")
file(GLOB_RECURSE files ${ROOT}/emulator/*.cpp ${ROOT}/emulator/*.h)
foreach(f ${files})
  file(RELATIVE_PATH rel ${ROOT} ${f})
  if(rel MATCHES "^emulator/machine/")
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "(^[ \t]*#[ \t]*include[ \t]*[<\"]unicorn/)|UC_X86_REG_")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "files outside emulator/machine/ that use Unicorn directly (use machine/reg.h and Cpu instead):${found}")
endif()
