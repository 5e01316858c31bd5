# Looks for what the Objective-C face needs on a GNUstep system: clang++ for
# the .mm sources, gnustep-config, Block.h, libBlocksRuntime, gnustep-base and
# the GCC Objective-C runtime. Sets QUILLFERN_OBJC_TOOLCHAIN_FOUND and lists
# what is missing in QUILLFERN_OBJC_TOOLCHAIN_MISSING. The results are cached,
# so including it again costs nothing.

find_program(QUILLFERN_CLANGXX NAMES clang++ DOC "clang++ for the Objective-C++ sources")
find_program(QUILLFERN_GNUSTEP_CONFIG NAMES gnustep-config DOC "gnustep-config of GNUstep Make")
find_path(QUILLFERN_BLOCK_INCLUDE_DIR NAMES Block.h DOC "Folder of the block runtime's Block.h")
find_library(QUILLFERN_BLOCKSRUNTIME_LIBRARY NAMES BlocksRuntime DOC "The block runtime")

set(_qf_gnustep_headers "")
set(_qf_gnustep_libraries "")
if(QUILLFERN_GNUSTEP_CONFIG)
  execute_process(COMMAND ${QUILLFERN_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_HEADERS
    OUTPUT_VARIABLE _qf_gnustep_headers OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${QUILLFERN_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_LIBRARIES
    OUTPUT_VARIABLE _qf_gnustep_libraries OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
find_path(QUILLFERN_FOUNDATION_INCLUDE_DIR NAMES Foundation/Foundation.h
  HINTS ${_qf_gnustep_headers} PATH_SUFFIXES GNUstep DOC "Folder of GNUstep's Foundation headers")
find_library(QUILLFERN_GNUSTEP_BASE_LIBRARY NAMES gnustep-base
  HINTS ${_qf_gnustep_libraries} DOC "GNUstep Base")

# The GCC Objective-C runtime lives in GCC's own folder, as do <objc/objc.h>
# and the other runtime headers, which clang does not search by itself.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libobjc.so
  OUTPUT_VARIABLE _qf_libobjc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE _qf_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(IS_ABSOLUTE "${_qf_libobjc}" AND EXISTS "${_qf_libobjc}")
  set(QUILLFERN_OBJC_RUNTIME_LIBRARY "${_qf_libobjc}" CACHE FILEPATH "The GCC Objective-C runtime")
endif()
if(IS_ABSOLUTE "${_qf_gcc_include}" AND EXISTS "${_qf_gcc_include}/objc/objc.h")
  set(QUILLFERN_OBJC_RUNTIME_INCLUDE_DIR "${_qf_gcc_include}" CACHE PATH
    "Folder that holds objc/objc.h of the GCC Objective-C runtime")
endif()

set(QUILLFERN_OBJC_TOOLCHAIN_FOUND ON)
set(QUILLFERN_OBJC_TOOLCHAIN_MISSING "")
foreach(_qf_var QUILLFERN_CLANGXX QUILLFERN_GNUSTEP_CONFIG QUILLFERN_BLOCK_INCLUDE_DIR
    QUILLFERN_BLOCKSRUNTIME_LIBRARY QUILLFERN_FOUNDATION_INCLUDE_DIR QUILLFERN_GNUSTEP_BASE_LIBRARY
    QUILLFERN_OBJC_RUNTIME_LIBRARY QUILLFERN_OBJC_RUNTIME_INCLUDE_DIR)
  if(NOT ${_qf_var})
    set(QUILLFERN_OBJC_TOOLCHAIN_FOUND OFF)
    list(APPEND QUILLFERN_OBJC_TOOLCHAIN_MISSING ${_qf_var})
  endif()
endforeach()
