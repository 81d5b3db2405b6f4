# Fails when OBJECT calls the runtime library's 128-bit division helpers,
# whose time depends on the values divided.
#   cmake -DOBJECT=path/to/file.o -P no_wide_division.cmake
execute_process(COMMAND nm -u "${OBJECT}" OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm could not read ${OBJECT}")
endif()
string(REGEX MATCHALL "__u?(div|mod)ti3" calls "${undefined}")
if(calls)
  message(FATAL_ERROR "${OBJECT} calls variable-time 128-bit division: ${calls}")
endif()
message(STATUS "${OBJECT}: no 128-bit division helper called")
