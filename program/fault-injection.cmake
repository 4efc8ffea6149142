# EXAM.COM built again with one known fault each, to show that the stress test catches it:
#   EXAM_BREAK_TAKE_CLI.COM            sio_take_received without its cli/sti
#   EXAM_BREAK_VOLATILE_RX_COUNT.COM   rx_count read once, before the cli
# Each comes with its ELF twin (same name, .elf). Included by CMakeLists.txt beside this file
# when EXAM_FAULT_INJECTION is on; EXAM.COM itself is never touched.
function(exam_fault_build name)
  set(objects)
  foreach(src ${EXAM_ASM_SOURCES} ${EXAM_CXX_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/obj-${name}/${objname}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/obj-${name}
      COMMAND ${EXAM_CXX} ${EXAM_FLAGS} -D${name} -c ${src} -o ${obj}
      DEPENDS ${src} ${EXAM_HEADERS}
      COMMENT "16-bit ${rel} (${name})"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  set(com ${CMAKE_BINARY_DIR}/${name}.COM)
  add_custom_command(OUTPUT ${elf} ${com}
    COMMAND ld -m elf_i386 -nostdlib --no-warn-rwx-segments -T ${EXAM_LINKER_SCRIPT} -o ${elf} ${objects}
    COMMAND objcopy -O binary ${elf} ${com}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-com.sh ${elf} ${com}
    DEPENDS ${objects} ${EXAM_LINKER_SCRIPT} ${CMAKE_CURRENT_SOURCE_DIR}/check-com.sh
    COMMENT "Linking ${name}.COM"
    VERBATIM)
  add_custom_target(exam_${name} ALL DEPENDS ${elf} ${com})
endfunction()

exam_fault_build(EXAM_BREAK_TAKE_CLI)
exam_fault_build(EXAM_BREAK_VOLATILE_RX_COUNT)
