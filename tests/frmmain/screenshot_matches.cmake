# Renders the start state as scripts/screenshot does and compares it with the README's picture, byte for
# byte (Qt writes the same pixels to the same PNG bytes).
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "QT_QPA_PLATFORM=offscreen:configfile=${SCREEN}" --unset=QT_SCALE_FACTOR
          ${SHOT} ${OUT}
  RESULT_VARIABLE rendered)
if(NOT rendered EQUAL 0)
  message(FATAL_ERROR "frmmain_screenshot failed (${rendered})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${DOCS} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "docs/frmmain.png is not the window's picture any more: run scripts/screenshot and "
                      "copy build/screenshots/frmmain.png to docs/frmmain.png (this run's: ${OUT})")
endif()
