# Compresses IN to OUT as Debian wants it: best compression, no file name and no time stamp inside, so the
# same page always gives the same bytes.
#   cmake -DIN=... -DOUT=... -P gzip.cmake
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN}: ${rc}")
endif()
