# The shared library's file name, SONAME and exported symbols, run with
# cmake -P -DLIBRARY=<path of the built library> -DNM=<nm> -DREADELF=<readelf>.
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

get_filename_component(file_name ${LIBRARY} NAME)
if(NOT file_name STREQUAL "libQuillfern.so.${VERSION}")
  fail("the library file is ${file_name}, not libQuillfern.so.${VERSION}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE dynamic)
if(NOT status EQUAL 0)
  fail("${READELF} -d ${LIBRARY} failed")
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
  fail("the library has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "libQuillfern.so.1")
  fail("the SONAME is ${CMAKE_MATCH_1}, not libQuillfern.so.1")
endif()

execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
  fail("${NM} -D --defined-only -C ${LIBRARY} failed")
endif()

# What may be exported: the public functions of DownloadTracker (none of its
# private members, nor its constructor or destructor), the members of Error
# (all public), the two classes' vtables and type information, the C
# interface and the two version symbols.
set(allowed
  "^quillfern::DownloadTracker::(sharedManager|logDownload|setMainBundlePath)\\("
  "^quillfern::Error::"
  "^(vtable|typeinfo|typeinfo name) for quillfern::(DownloadTracker|Error)$"
  "^quillfern_(error_domain|error_code|error_localized_description|error_retain|error_release|log_download)$"
  "^quillfern_(set_main_bundle_path|fd_completion|fd_close)$"
  "^QuillfernVersion(Number|String)$")
# What must be exported, with the symbol's type.
set(required
  "T quillfern::DownloadTracker::sharedManager()"
  "T quillfern::DownloadTracker::logDownload(std::function<void (std::any, std::shared_ptr<quillfern::Error const>)>)"
  "T quillfern::DownloadTracker::setMainBundlePath(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "T quillfern::Error::domain[abi:cxx11]() const"
  "T quillfern::Error::code() const"
  "T quillfern::Error::userInfo[abi:cxx11]() const"
  "T quillfern::Error::localizedDescription[abi:cxx11]() const"
  "V vtable for quillfern::DownloadTracker"
  "V typeinfo for quillfern::DownloadTracker"
  "T quillfern_error_domain" "T quillfern_error_code" "T quillfern_error_localized_description"
  "T quillfern_error_retain" "T quillfern_error_release" "T quillfern_log_download"
  "T quillfern_set_main_bundle_path" "T quillfern_fd_completion" "T quillfern_fd_close"
  "R QuillfernVersionNumber" "R QuillfernVersionString")

string(REPLACE "\n" ";" lines "${listing}")
set(exported)
set(unexpected)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name "${CMAKE_MATCH_2}")
  list(APPEND exported "${type} ${name}")
  set(ok FALSE)
  foreach(pattern IN LISTS allowed)
    if(name MATCHES "${pattern}")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND unexpected "${type} ${name}")
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " text)
  fail("the library exports symbols outside its public API:\n  ${text}")
endif()
foreach(symbol IN LISTS required)
  if(NOT symbol IN_LIST exported)
    list(JOIN exported "\n  " text)
    fail("the library does not export \"${symbol}\"; it exports:\n  ${text}")
  endif()
endforeach()
