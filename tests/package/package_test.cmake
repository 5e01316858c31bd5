# Package tests, run with cmake -P:
#   MODE=install             install the build into a staging prefix, move it to PREFIX
#                            (the package must not depend on where it was installed)
#                            and check the installed files
#   MODE=find_package        build and run a consumer with find_package(Quillfern 1 CONFIG)
#   MODE=pkg_config          build and run consumers with pkg-config --cflags --libs quillfern
#   MODE=add_subdirectory    build and run a consumer that adds the source tree with the
#                            subproject defaults, install it and check what that installs
#   MODE=headers             compile each installed public header on its own
#   MODE=static_install      build the library as a static archive (QUILLFERN_SHARED=OFF)
#                            and install it into PREFIX
#   MODE=static_find_package the find_package consumer against the static archive
#   MODE=static_pkg_config   consumers built with pkg-config --static against it
# Inputs: BUILD_DIR SOURCE_DIR PREFIX LIBDIR WORK CXX CC VERSION GENERATOR BUILD_TYPE SANITIZE
#         TRACKING_HOST
cmake_minimum_required(VERSION 3.25)

foreach(input MODE BUILD_DIR SOURCE_DIR PREFIX LIBDIR WORK CXX CC VERSION)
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

# Moves the tree installed at `staging` to PREFIX: nothing installed may
# depend on where it was installed.
function(move_to_prefix staging)
  get_filename_component(parent ${PREFIX} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(REMOVE_RECURSE ${PREFIX})
  file(RENAME ${staging} ${PREFIX})
endfunction()

# Fails unless every file of `files` (relative to PREFIX) is installed and
# none of them names the folder `staging` it was installed into.
function(check_relocatable staging)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${PREFIX}/${file})
      fail("${file} is not installed")
    endif()
    file(READ ${PREFIX}/${file} content)
    string(FIND "${content}" "${staging}" at)
    if(NOT at EQUAL -1)
      fail("${file} holds the install prefix ${staging}")
    endif()
  endforeach()
endfunction()

# Fails unless quillfern.pc lists every private dependency for static linking.
function(check_pc_private_dependencies)
  file(READ ${PREFIX}/${LIBDIR}/pkgconfig/quillfern.pc pc)
  foreach(module libcurl libcrypto libplist-2.0 libxml-2.0)
    if(NOT pc MATCHES "\nRequires\\.private:[^\n]*${module}")
      fail("quillfern.pc does not list ${module} in Requires.private:\n${pc}")
    endif()
  endforeach()
  if(NOT pc MATCHES "\nLibs\\.private:[^\n]*-pthread[^\n]*-lstdc\\+\\+")
    fail("quillfern.pc does not give the thread library and the C++ runtime in Libs.private:\n${pc}")
  endif()
endfunction()

# Fails unless pkg-config's libdir for quillfern is PREFIX/LIBDIR; leaves the
# environment that finds quillfern.pc in PKG_ENV.
function(check_pkg_config_libdir)
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  set(pkg_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig)
  run("pkg-config --variable=libdir quillfern"
    COMMAND ${pkg_env} ${PKG_CONFIG} --variable=libdir quillfern)
  string(STRIP "${RUN_OUTPUT}" libdir)
  file(REAL_PATH "${libdir}" libdir)
  file(REAL_PATH "${PREFIX}/${LIBDIR}" expected_libdir)
  if(NOT libdir STREQUAL expected_libdir)
    fail("pkg-config gives libdir ${libdir}, not ${expected_libdir}")
  endif()
  set(PKG_ENV ${pkg_env} ${PKG_CONFIG} PARENT_SCOPE)
  set(PKG_LIBDIR ${libdir} PARENT_SCOPE)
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
  move_to_prefix(${staging})

  foreach(header DownloadTracker.h Error.h Export.h quillfern.h Version.h)
    if(NOT EXISTS ${PREFIX}/include/quillfern/${header})
      fail("include/quillfern/${header} is not installed")
    endif()
  endforeach()

  # libQuillfern.so -> libQuillfern.so.1 -> libQuillfern.so.${VERSION}
  set(lib ${PREFIX}/${LIBDIR})
  foreach(link_and_target "libQuillfern.so;libQuillfern.so.1" "libQuillfern.so.1;libQuillfern.so.${VERSION}")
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
  if(IS_SYMLINK ${lib}/libQuillfern.so.${VERSION} OR NOT EXISTS ${lib}/libQuillfern.so.${VERSION})
    fail("${LIBDIR}/libQuillfern.so.${VERSION} is not the library file")
  endif()

  set(package_files
    ${LIBDIR}/cmake/Quillfern/QuillfernConfig.cmake
    ${LIBDIR}/cmake/Quillfern/QuillfernConfigVersion.cmake
    ${LIBDIR}/cmake/Quillfern/QuillfernTargets.cmake
    ${LIBDIR}/pkgconfig/quillfern.pc)
  check_relocatable(${staging} ${package_files})
  file(READ ${PREFIX}/${LIBDIR}/cmake/Quillfern/QuillfernConfigVersion.cmake version_file)
  string(FIND "${version_file}" "PACKAGE_VERSION \"${VERSION}\"" at)
  if(at EQUAL -1)
    fail("QuillfernConfigVersion.cmake does not give version ${VERSION}")
  endif()
  check_pc_private_dependencies()
  # The shared library keeps its dependencies: its package finds none.
  file(READ ${PREFIX}/${LIBDIR}/cmake/Quillfern/QuillfernConfig.cmake config)
  if(config MATCHES "find_dependency")
    fail("the shared library's QuillfernConfig.cmake looks for dependencies:\n${config}")
  endif()
  if(NOT EXISTS ${PREFIX}/share/doc/Quillfern/LICENSE)
    fail("the licence is not installed")
  endif()

elseif(MODE STREQUAL "find_package")
  file(REMOVE_RECURSE ${WORK})
  build_cmake_consumer(${CONSUMERS}/find_package -DCMAKE_PREFIX_PATH=${PREFIX}
    -DQUILLFERN_EXPECTED_VERSION=${VERSION})
  run_consumer(${WORK}/build/quillfern_consumer ${PREFIX})
  run_consumer(${WORK}/build/quillfern_c_consumer ${PREFIX})

elseif(MODE STREQUAL "pkg_config")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  check_pkg_config_libdir()
  run("pkg-config --cflags --libs quillfern" COMMAND ${PKG_ENV} --cflags --libs quillfern)
  string(STRIP "${RUN_OUTPUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(libdir ${PKG_LIBDIR})

  # C++20 and C++17: the headers ask for no more than C++17.
  foreach(standard 20 17)
    run("compiling the C++${standard} consumer with pkg-config's flags" COMMAND ${CXX}
      -std=c++${standard} ${WARNINGS} ${SANITIZE_FLAGS} "-DQUILLFERN_EXPECTED_VERSION=\"${VERSION}\""
      ${CONSUMERS}/common/consumer.cpp ${flags} -Wl,-rpath,${libdir} -ldl
      -o ${WORK}/quillfern_consumer_cxx${standard})
    run_consumer(${WORK}/quillfern_consumer_cxx${standard} ${PREFIX})
  endforeach()
  run("compiling the C consumer with pkg-config's flags" COMMAND ${CC} -std=c11 ${WARNINGS}
    ${SANITIZE_FLAGS} ${CONSUMERS}/common/consumer.c ${flags} -Wl,-rpath,${libdir} -ldl
    -o ${WORK}/quillfern_c_consumer)
  run_consumer(${WORK}/quillfern_c_consumer ${PREFIX})

elseif(MODE STREQUAL "add_subdirectory")
  file(REMOVE_RECURSE ${WORK})
  build_cmake_consumer(${CONSUMERS}/add_subdirectory -DQUILLFERN_SOURCE_DIR=${SOURCE_DIR}
    -DQUILLFERN_EXPECTED_VERSION=${VERSION} -DCMAKE_INSTALL_LIBDIR=lib)
  run_consumer(${WORK}/build/quillfern_consumer ${WORK}/build)
  run_consumer(${WORK}/build/quillfern_c_consumer ${WORK}/build)

  # Installing the host installs its programs and the runtime library they
  # load: no headers, no development link, no package files, no tools.
  set(installed ${WORK}/installed)
  run("installing the consumer" COMMAND ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${installed})
  file(GLOB_RECURSE files LIST_DIRECTORIES FALSE RELATIVE ${installed} ${installed}/*)
  list(SORT files)
  set(expected bin/quillfern_c_consumer bin/quillfern_consumer lib/libQuillfern.so.1
    lib/libQuillfern.so.${VERSION})
  if(NOT files STREQUAL expected)
    string(JOIN "\n  " text ${files})
    fail("installing the consumer installed:\n  ${text}\nnot only its programs and the runtime library")
  endif()
  run_consumer(${installed}/bin/quillfern_consumer ${installed}/lib)
  run_consumer(${installed}/bin/quillfern_c_consumer ${installed}/lib)

elseif(MODE STREQUAL "headers")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  # Each header alone, included twice (its guard must hold), as C++20 and as
  # C++17; the C headers also as C99 and C11.
  set(cases)
  foreach(header DownloadTracker.h Error.h Export.h quillfern.h Version.h)
    list(APPEND cases ${header}:c++20 ${header}:c++17)
  endforeach()
  foreach(header Export.h quillfern.h Version.h)
    list(APPEND cases ${header}:c99 ${header}:c11)
  endforeach()
  foreach(case IN LISTS cases)
    string(REPLACE ":" ";" case "${case}")
    list(GET case 0 header)
    list(GET case 1 standard)
    string(MAKE_C_IDENTIFIER "${header}_${standard}" stem)
    if(standard MATCHES "^c\\+\\+")
      set(source ${WORK}/${stem}.cpp)
      set(compile ${CXX} -std=${standard})
    else()
      set(source ${WORK}/${stem}.c)
      set(compile ${CC} -std=${standard})
    endif()
    # The typedef keeps a header of macros alone from being an empty unit.
    file(WRITE ${source} "#include <quillfern/${header}>\n#include <quillfern/${header}>\n"
      "typedef int header_check;\n")
    run("compiling ${header} alone as ${standard}" COMMAND ${compile} ${WARNINGS} -fsyntax-only
      -I${PREFIX}/include ${source})
  endforeach()

  # The version macros are the project's version, and usable in #if.
  string(REPLACE "." ";" parts "${VERSION}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  set(source ${WORK}/version_macros.c)
  file(WRITE ${source} "#include <quillfern/Version.h>
#if QUILLFERN_VERSION_MAJOR != ${major} || QUILLFERN_VERSION_MINOR != ${minor} || QUILLFERN_VERSION_PATCH != ${patch}
#error \"the version macros are not ${VERSION}\"
#endif
_Static_assert(sizeof QUILLFERN_VERSION_STRING == sizeof \"${VERSION}\", \"version text\");
")
  run("checking the version macros" COMMAND ${CC} -std=c11 ${WARNINGS} -fsyntax-only
    -I${PREFIX}/include ${source})

elseif(MODE STREQUAL "static_install")
  # The library alone, as a static archive, installed with its package files.
  set(build ${WORK}/build)
  set(staging ${WORK}/staging)
  file(REMOVE_RECURSE ${WORK} ${PREFIX})
  set(generator_args)
  if(GENERATOR)
    set(generator_args -G ${GENERATOR})
  endif()
  run("configuring the static build" COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
    ${generator_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
    -DQUILLFERN_SHARED=OFF -DQUILLFERN_INSTALL=ON -DQUILLFERN_TESTS=OFF -DQUILLFERN_EXAMPLES=OFF
    -DQUILLFERN_OBJC=OFF -DQUILLFERN_SERVICE=OFF -DQUILLFERN_DOCS=OFF
    -DQUILLFERN_TRACKING_HOST=${TRACKING_HOST} -DCMAKE_INSTALL_LIBDIR=${LIBDIR})
  run("building the static library" COMMAND ${CMAKE_COMMAND} --build ${build} --parallel 4)
  run("installing the static library" COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${staging})
  move_to_prefix(${staging})

  file(GLOB libraries RELATIVE ${PREFIX}/${LIBDIR} ${PREFIX}/${LIBDIR}/libQuillfern*)
  if(NOT libraries STREQUAL "libQuillfern.a")
    fail("the static build installed ${libraries}, not libQuillfern.a alone")
  endif()
  check_relocatable(${staging}
    ${LIBDIR}/cmake/Quillfern/QuillfernConfig.cmake
    ${LIBDIR}/cmake/Quillfern/QuillfernTargets.cmake
    ${LIBDIR}/pkgconfig/quillfern.pc
    include/quillfern/Version.h)
  check_pc_private_dependencies()
  # The archive's package finds what the archive needs.
  file(READ ${PREFIX}/${LIBDIR}/cmake/Quillfern/QuillfernConfig.cmake config)
  foreach(dependency Threads CURL OpenSSL LibXml2 PkgConfig)
    if(NOT config MATCHES "find_dependency\\(${dependency}[ )]")
      fail("the static build's QuillfernConfig.cmake does not find ${dependency}:\n${config}")
    endif()
  endforeach()

elseif(MODE STREQUAL "static_find_package")
  file(REMOVE_RECURSE ${WORK})
  build_cmake_consumer(${CONSUMERS}/find_package -DCMAKE_PREFIX_PATH=${PREFIX}
    -DQUILLFERN_EXPECTED_VERSION=${VERSION} -DQUILLFERN_CONSUMER_STATIC=ON)
  # The library is linked into each program.
  run_consumer(${WORK}/build/quillfern_consumer ${WORK}/build)
  run_consumer(${WORK}/build/quillfern_c_consumer ${WORK}/build)

elseif(MODE STREQUAL "static_pkg_config")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  check_pkg_config_libdir()
  run("pkg-config --static --cflags --libs quillfern"
    COMMAND ${PKG_ENV} --static --cflags --libs quillfern)
  string(STRIP "${RUN_OUTPUT}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The C program is linked by the C compiler: the flags must bring the C++
  # runtime too.
  run("compiling the C++ consumer with pkg-config --static's flags" COMMAND ${CXX} -std=c++17
    ${WARNINGS} "-DQUILLFERN_EXPECTED_VERSION=\"${VERSION}\"" -DQUILLFERN_CONSUMER_STATIC
    ${CONSUMERS}/common/consumer.cpp ${flags} -ldl -o ${WORK}/quillfern_consumer)
  run("compiling the C consumer with pkg-config --static's flags" COMMAND ${CC} -std=c11
    ${WARNINGS} -DQUILLFERN_CONSUMER_STATIC ${CONSUMERS}/common/consumer.c ${flags} -ldl
    -o ${WORK}/quillfern_c_consumer)
  run_consumer(${WORK}/quillfern_consumer ${WORK})
  run_consumer(${WORK}/quillfern_c_consumer ${WORK})

else()
  fail("unknown MODE ${MODE}")
endif()
