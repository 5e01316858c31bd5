# Package tests, run with cmake -P:
#   MODE=install           install the build into a staging prefix, move it to PREFIX
#                          (the package must not depend on where it was installed)
#                          and check the installed files
#   MODE=find_package      build and run a consumer with find_package(Quillfern 1 CONFIG)
#   MODE=pkg_config        build and run consumers with pkg-config --cflags --libs quillfern
#   MODE=add_subdirectory  build and run a consumer that adds the source tree
#   MODE=headers           compile each installed public header on its own
# Inputs: BUILD_DIR SOURCE_DIR PREFIX LIBDIR WORK CXX CC GENERATOR BUILD_TYPE SANITIZE
cmake_minimum_required(VERSION 3.25)

foreach(input MODE BUILD_DIR SOURCE_DIR PREFIX LIBDIR WORK CXX CC)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "package_test.cmake needs -D${input}=...")
  endif()
endforeach()

set(CONSUMERS ${CMAKE_CURRENT_LIST_DIR}/consumers)
set(WARNINGS -Wall -Wextra -Wpedantic -Werror)
set(SANITIZE_FLAGS "")
if(SANITIZE)
  set(SANITIZE_FLAGS -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# run(<what> COMMAND ...): runs the command, fails with its output unless it
# exits with 0; the output is left in RUN_OUTPUT.
function(run what)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(JOIN " " line ${ARG_COMMAND})
    fail("${what} failed (${status}):\n${line}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

# A launch flag already set for an app without Info.plist whose executable is
# named `name`: the defaults domain is then the executable's name and the key
# "BundleIdAppLaunched".
function(preset_launch_flag config name)
  file(MAKE_DIRECTORY ${config})
  file(WRITE ${config}/${name}.plist [[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>BundleIdAppLaunched</key>
	<true/>
</dict>
</plist>
]])
endfunction()

# Runs a consumer with its flag preset and checks that it loaded the library
# below `expected_dir`.
function(run_consumer executable expected_dir)
  get_filename_component(name ${executable} NAME)
  set(config ${WORK}/config)
  preset_launch_flag(${config} ${name})
  run("running ${name}" COMMAND ${CMAKE_COMMAND} -E env XDG_CONFIG_HOME=${config} ${executable})
  if(NOT RUN_OUTPUT MATCHES "already tracked: code 477")
    fail("${name} printed:\n${RUN_OUTPUT}")
  endif()
  if(NOT RUN_OUTPUT MATCHES "library: ([^\n]+)")
    fail("${name} did not say which library it loaded:\n${RUN_OUTPUT}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  file(REAL_PATH "${expected_dir}" expected)
  string(FIND "${loaded}" "${expected}/" at)
  if(NOT at EQUAL 0)
    fail("${name} loaded ${loaded}, not the library below ${expected}")
  endif()
  message(STATUS "${name}: ${RUN_OUTPUT}")
endfunction()

# Configures and builds the CMake consumer project in `source`.
function(build_cmake_consumer source)
  set(build ${WORK}/build)
  string(JOIN " " cxx_flags ${WARNINGS} ${SANITIZE_FLAGS})
  string(JOIN " " link_flags ${SANITIZE_FLAGS})
  set(generator_args)
  if(GENERATOR)
    set(generator_args -G ${GENERATOR})
  endif()
  run("configuring the consumer ${source}" COMMAND ${CMAKE_COMMAND} -S ${source} -B ${build}
    ${generator_args} ${ARGN}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
    "-DCMAKE_CXX_FLAGS=${cxx_flags}" "-DCMAKE_C_FLAGS=${cxx_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}" "-DCMAKE_SHARED_LINKER_FLAGS=${link_flags}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run("building the consumer ${source}" COMMAND ${CMAKE_COMMAND} --build ${build} --parallel 4)
endfunction()

if(MODE STREQUAL "install")
  set(staging ${WORK}/staging)
  file(REMOVE_RECURSE ${WORK} ${PREFIX})
  run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staging})
  get_filename_component(parent ${PREFIX} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(RENAME ${staging} ${PREFIX})

  foreach(header DownloadTracker.h Error.h Export.h quillfern.h)
    if(NOT EXISTS ${PREFIX}/include/quillfern/${header})
      fail("include/quillfern/${header} is not installed")
    endif()
  endforeach()

  # libQuillfern.so -> libQuillfern.so.1 -> libQuillfern.so.1.0.0
  set(lib ${PREFIX}/${LIBDIR})
  foreach(link_and_target "libQuillfern.so;libQuillfern.so.1" "libQuillfern.so.1;libQuillfern.so.1.0.0")
    list(GET link_and_target 0 link)
    list(GET link_and_target 1 target)
    if(NOT IS_SYMLINK ${lib}/${link})
      fail("${LIBDIR}/${link} is not a symbolic link")
    endif()
    file(READ_SYMLINK ${lib}/${link} points_to)
    if(NOT points_to STREQUAL target)
      fail("${LIBDIR}/${link} points to ${points_to}, not ${target}")
    endif()
  endforeach()
  if(IS_SYMLINK ${lib}/libQuillfern.so.1.0.0 OR NOT EXISTS ${lib}/libQuillfern.so.1.0.0)
    fail("${LIBDIR}/libQuillfern.so.1.0.0 is not the library file")
  endif()

  set(package_files
    ${LIBDIR}/cmake/Quillfern/QuillfernConfig.cmake
    ${LIBDIR}/cmake/Quillfern/QuillfernConfigVersion.cmake
    ${LIBDIR}/cmake/Quillfern/QuillfernTargets.cmake
    ${LIBDIR}/pkgconfig/quillfern.pc)
  foreach(file IN LISTS package_files)
    if(NOT EXISTS ${PREFIX}/${file})
      fail("${file} is not installed")
    endif()
    # Relocatable: nothing names the folder the package was installed into.
    file(READ ${PREFIX}/${file} content)
    string(FIND "${content}" "${staging}" at)
    if(NOT at EQUAL -1)
      fail("${file} holds the install prefix ${staging}")
    endif()
  endforeach()
  file(READ ${PREFIX}/${LIBDIR}/cmake/Quillfern/QuillfernConfigVersion.cmake version_file)
  if(NOT version_file MATCHES "PACKAGE_VERSION \"1\\.0\\.0\"")
    fail("QuillfernConfigVersion.cmake does not give version 1.0.0")
  endif()

elseif(MODE STREQUAL "find_package")
  file(REMOVE_RECURSE ${WORK})
  build_cmake_consumer(${CONSUMERS}/find_package -DCMAKE_PREFIX_PATH=${PREFIX})
  run_consumer(${WORK}/build/quillfern_consumer ${PREFIX})
  run_consumer(${WORK}/build/quillfern_c_consumer ${PREFIX})

elseif(MODE STREQUAL "pkg_config")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  set(pkg_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig)
  run("pkg-config --cflags --libs quillfern"
    COMMAND ${pkg_env} ${PKG_CONFIG} --cflags --libs quillfern)
  string(STRIP "${RUN_OUTPUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("pkg-config --variable=libdir quillfern"
    COMMAND ${pkg_env} ${PKG_CONFIG} --variable=libdir quillfern)
  string(STRIP "${RUN_OUTPUT}" libdir)
  file(REAL_PATH "${libdir}" libdir)
  file(REAL_PATH "${PREFIX}/${LIBDIR}" expected_libdir)
  if(NOT libdir STREQUAL expected_libdir)
    fail("pkg-config gives libdir ${libdir}, not ${expected_libdir}")
  endif()

  run("compiling the C++ consumer with pkg-config's flags" COMMAND ${CXX} -std=c++20 ${WARNINGS}
    ${SANITIZE_FLAGS} ${CONSUMERS}/common/consumer.cpp ${flags} -Wl,-rpath,${libdir} -ldl
    -o ${WORK}/quillfern_consumer)
  run("compiling the C consumer with pkg-config's flags" COMMAND ${CC} -std=c11 ${WARNINGS}
    ${SANITIZE_FLAGS} ${CONSUMERS}/common/consumer.c ${flags} -Wl,-rpath,${libdir} -ldl
    -o ${WORK}/quillfern_c_consumer)
  run_consumer(${WORK}/quillfern_consumer ${PREFIX})
  run_consumer(${WORK}/quillfern_c_consumer ${PREFIX})

elseif(MODE STREQUAL "add_subdirectory")
  file(REMOVE_RECURSE ${WORK})
  build_cmake_consumer(${CONSUMERS}/add_subdirectory -DQUILLFERN_SOURCE_DIR=${SOURCE_DIR})
  run_consumer(${WORK}/build/quillfern_consumer ${WORK}/build)
  run_consumer(${WORK}/build/quillfern_c_consumer ${WORK}/build)

elseif(MODE STREQUAL "headers")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  # Each header alone, included twice (its guard must hold), as C++20; the C
  # headers also as C11.
  set(cases DownloadTracker.h:cpp Error.h:cpp Export.h:cpp quillfern.h:cpp Export.h:c quillfern.h:c)
  foreach(case IN LISTS cases)
    string(REPLACE ":" ";" case "${case}")
    list(GET case 0 header)
    list(GET case 1 language)
    string(MAKE_C_IDENTIFIER "${header}_${language}" stem)
    set(source ${WORK}/${stem}.${language})
    file(WRITE ${source} "#include <quillfern/${header}>\n#include <quillfern/${header}>\n")
    if(language STREQUAL "cpp")
      set(compile ${CXX} -std=c++20)
    else()
      set(compile ${CC} -std=c11)
    endif()
    run("compiling ${header} alone as ${language}" COMMAND ${compile} ${WARNINGS} -fsyntax-only
      -I${PREFIX}/include ${source})
  endforeach()

else()
  fail("unknown MODE ${MODE}")
endif()
