# `make run ARGS=...` passes the arguments to exboard and prints nothing of its own: run with
# -DROOT=<source> -DBUILD=<build tree>, it must print exactly what `exboard --version` does.
execute_process(COMMAND make --no-print-directory -C ${ROOT} run BUILD=${BUILD} ARGS=--version
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make run failed (${status}): ${out}${err}")
endif()
if(NOT out STREQUAL "exboard 1.0\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "make run printed more than exboard's own words:\n[stdout]\n${out}[stderr]\n${err}")
endif()
