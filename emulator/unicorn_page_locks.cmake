# The build's two steps around Unicorn 2.0.1's page-collection locks (emulator/CMakeLists.txt,
# emulator/unicorn_page_locks.cpp), each of which fails the build with what differs rather than
# letting a changed Unicorn drop the patch in silence:
#
#   cmake -DSTEP=weaken -DOBJCOPY=... -DNM=... -DIN=libunicorn.a -DOUT=copy.a -P this
#       checks that the archive defines each function to be replaced, then writes the copy
#       with them weak (objcopy --weaken-symbol says nothing of a symbol that is not there);
#   cmake -DSTEP=verify -DNM=... -DLIBRARY=libexboard_unicorn.so -DOURS=unicorn_page_locks.o -P this
#       checks that the library's definitions of them are ours: one each, of our size.
set(functions page_collection_lock_x86_64 page_collection_unlock_x86_64)

# name -> "size" of each global or local text definition of the functions in `file`.
function(definitions file out_prefix)
  execute_process(COMMAND ${NM} -S --defined-only ${file} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Unicorn's page locks: ${NM} could not read ${file}: ${err}")
  endif()
  foreach(f IN LISTS functions)
    string(REGEX MATCHALL "[0-9a-f]+ ([0-9a-f]+) [Tt] ${f}\n" found "${listing}")
    set(sizes)
    foreach(line IN LISTS found)
      string(REGEX REPLACE "^[0-9a-f]+ ([0-9a-f]+) .*" "\\1" size "${line}")
      list(APPEND sizes ${size})
    endforeach()
    set(${out_prefix}_${f} "${sizes}" PARENT_SCOPE)
  endforeach()
endfunction()

if(STEP STREQUAL "weaken")
  definitions(${IN} archive)
  foreach(f IN LISTS functions)
    if(NOT archive_${f})
      message(FATAL_ERROR "Unicorn's page locks: ${IN} defines no ${f}. This Unicorn is not built "
              "as Debian's 2.0.1 is, so the patch cannot take its place; build with its own store path "
              "by removing the patch in emulator/CMakeLists.txt (a slower run, nothing else).")
    endif()
  endforeach()
  set(weaken)
  foreach(f IN LISTS functions)
    list(APPEND weaken --weaken-symbol=${f})
  endforeach()
  execute_process(COMMAND ${OBJCOPY} ${weaken} ${IN} ${OUT} RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Unicorn's page locks: ${OBJCOPY} failed on ${IN}: ${err}")
  endif()
elseif(STEP STREQUAL "verify")
  definitions(${LIBRARY} library)
  definitions(${OURS} ours)
  foreach(f IN LISTS functions)
    list(LENGTH library_${f} n)
    if(NOT n EQUAL 1 OR NOT ours_${f} OR NOT library_${f} STREQUAL ours_${f})
      message(FATAL_ERROR "Unicorn's page locks: ${LIBRARY} defines ${f} with size(s) "
              "'${library_${f}}', ours (${OURS}) has size '${ours_${f}}': the library does not "
              "use our definition, so every store into a page with code would walk its blocks again.")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unicorn_page_locks.cmake: STEP must be weaken or verify")
endif()
