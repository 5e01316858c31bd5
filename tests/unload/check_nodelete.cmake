# Each shared library given is marked never to be unmapped (DF_1_NODELETE),
# run with cmake -P -DREADELF=<readelf> "-DLIBRARIES=<path>;<path>...".
cmake_minimum_required(VERSION 3.25)

foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${READELF} -d ${library} RESULT_VARIABLE status OUTPUT_VARIABLE dynamic)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${library} failed")
  endif()
  if(NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NODELETE")
    message(FATAL_ERROR "${library} can be unmapped by dlclose: it lacks the NODELETE flag")
  endif()
endforeach()
