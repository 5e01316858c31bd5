# Runs Doxygen with the build's configuration and fails on any warning (the
# configuration makes them errors) or when a public header has no page of
# its own: Doxygen leaves out the free functions, macros and types of a file
# that has no @file comment, without a warning.
# Inputs: DOXYGEN DOXYFILE HTML HEADERS
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${HTML})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE status OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "Doxygen failed (${status}):\n${out}\n${err}")
endif()

file(READ ${HTML}/files.html files)
file(GLOB headers RELATIVE ${HEADERS} ${HEADERS}/*.h ${HEADERS}/*.h.in)
list(TRANSFORM headers REPLACE "\\.in$" "")
foreach(header IN LISTS headers)
  # A documented file links to its own page; an undocumented one to its source.
  string(REPLACE "+" "\\+" name "${header}")
  string(REPLACE "." "\\." name "${name}")
  if(NOT files MATCHES "href=\"([^\"]*)\"[^>]*>${name}</a>" OR CMAKE_MATCH_1 MATCHES "_source\\.html$")
    message(FATAL_ERROR "the reference has no page for ${header}: does it begin with @file?")
  endif()
endforeach()
message(STATUS "reference pages for: ${headers}")
