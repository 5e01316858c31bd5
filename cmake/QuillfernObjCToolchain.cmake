# Sets up what the Objective-C face needs on a GNUstep system (found by
# QuillfernObjCToolchainFind.cmake) when QUILLFERN_OBJC is ON: makes clang++ the OBJCXX
# compiler (the includer enables the language) and defines the interface
# target quillfern_objc_toolchain that carries the compile and link flags.
# Included from src/objc and tests/objc: the variables are set in each
# including folder, the target is made once.

include(${CMAKE_CURRENT_LIST_DIR}/QuillfernObjCToolchainFind.cmake)

if(QUILLFERN_OBJC AND NOT QUILLFERN_OBJC_TOOLCHAIN_FOUND)
  message(FATAL_ERROR "QUILLFERN_OBJC is ON but the GNUstep toolchain is incomplete; not found: "
    "${QUILLFERN_OBJC_TOOLCHAIN_MISSING}. On Debian: apt-get install clang gnustep-make libgnustep-base-dev "
    "libblocksruntime-dev")
endif()
if(NOT QUILLFERN_OBJC)
  return()
endif()

if(NOT CMAKE_OBJCXX_COMPILER)
  set(CMAKE_OBJCXX_COMPILER "${QUILLFERN_CLANGXX}")
endif()

# The preprocessor and language flags that gnustep-config gives for
# Objective-C; build-type, dependency and warning flags are left to CMake.
execute_process(COMMAND ${QUILLFERN_GNUSTEP_CONFIG} --objc-flags
  OUTPUT_VARIABLE _qf_objc_flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
separate_arguments(_qf_objc_flags UNIX_COMMAND "${_qf_objc_flags}")
set(QUILLFERN_GNUSTEP_COMPILE_OPTIONS "")
set(QUILLFERN_GNUSTEP_INCLUDE_DIRS "${QUILLFERN_FOUNDATION_INCLUDE_DIR}")
foreach(_qf_flag IN LISTS _qf_objc_flags)
  if(_qf_flag MATCHES "^-DGS(WARN|DIAGNOSE)$")
    # GNUstep's debug logging macros: the library writes nothing.
  elseif(_qf_flag MATCHES "^-D" OR _qf_flag MATCHES "^-fconstant-string-class="
      OR _qf_flag MATCHES "^-f(no-)?(objc-)?exceptions$" OR _qf_flag STREQUAL "-fno-strict-aliasing"
      OR _qf_flag STREQUAL "-pthread")
    list(APPEND QUILLFERN_GNUSTEP_COMPILE_OPTIONS "${_qf_flag}")
  elseif(_qf_flag MATCHES "^-I(/.+)$" AND IS_DIRECTORY "${CMAKE_MATCH_1}")
    list(APPEND QUILLFERN_GNUSTEP_INCLUDE_DIRS "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES QUILLFERN_GNUSTEP_COMPILE_OPTIONS)
list(REMOVE_DUPLICATES QUILLFERN_GNUSTEP_INCLUDE_DIRS)

# Compile flags for Objective-C and Objective-C++ sources built by clang and,
# in this order, the block runtime, GNUstep Base and the Objective-C runtime
# for whoever links them. GNUstep Base exports a _Block_copy of its own that
# does not copy clang's stack blocks; libBlocksRuntime must come first so that
# its definitions are the ones found.
if(TARGET quillfern_objc_toolchain)
  return()
endif()
include(GNUInstallDirs)
add_library(quillfern_objc_toolchain INTERFACE)
set_target_properties(quillfern_objc_toolchain PROPERTIES EXPORT_NAME ObjCToolchain)
set(_qf_clang_objc "$<OR:$<COMPILE_LANG_AND_ID:OBJCXX,Clang>,$<COMPILE_LANG_AND_ID:OBJC,Clang>>")
target_compile_options(quillfern_objc_toolchain INTERFACE
  "$<${_qf_clang_objc}:-fobjc-runtime=gcc;-fblocks;${QUILLFERN_GNUSTEP_COMPILE_OPTIONS};-idirafter;${QUILLFERN_OBJC_RUNTIME_INCLUDE_DIR}>")
# GNUstep's headers include <objc/blocks_runtime.h> when blocks are on; the
# shim folder provides it over Block.h.
target_include_directories(quillfern_objc_toolchain INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/objc/shim>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quillfern/gnustep>")
target_include_directories(quillfern_objc_toolchain SYSTEM INTERFACE
  ${QUILLFERN_BLOCK_INCLUDE_DIR} ${QUILLFERN_GNUSTEP_INCLUDE_DIRS})
target_link_libraries(quillfern_objc_toolchain INTERFACE
  ${QUILLFERN_BLOCKSRUNTIME_LIBRARY} ${QUILLFERN_GNUSTEP_BASE_LIBRARY}
  ${QUILLFERN_OBJC_RUNTIME_LIBRARY})
