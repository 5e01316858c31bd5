# The Debian packages and the .tar.gz of ./run package, run with cmake -P:
# builds them with packaging/make_packages.cmake, checks their names, their
# declared dependencies against this system and lintian's verdict (no
# errors), unpacks them with dpkg into a scratch root, and builds the
# find_package and pkg-config consumers against that root.
# Inputs: SOURCE_DIR WORK CXX CC VERSION SYSTEM_PROCESSOR TRACKING_HOST GENERATOR BUILD_TYPE
cmake_minimum_required(VERSION 3.25)

foreach(input SOURCE_DIR WORK CXX CC VERSION SYSTEM_PROCESSOR)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "deb_test.cmake needs -D${input}=...")
  endif()
endforeach()

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(JOIN " " line ${ARGN})
    fail("${what} failed (${status}):\n${line}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

# Fails unless every dependency group of `depends` (a Depends field) has an
# alternative installed on this system in a version that satisfies it.
function(check_depends_installed package depends)
  string(REPLACE "," ";" groups "${depends}")
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" alternatives "${group}")
    set(satisfied FALSE)
    foreach(alternative IN LISTS alternatives)
      string(STRIP "${alternative}" alternative)
      if(NOT alternative MATCHES "^([a-z0-9.+-]+)( \\(([<>=]+) ([^)]+)\\))?$")
        fail("${package}: cannot read the dependency \"${alternative}\"")
      endif()
      set(name ${CMAKE_MATCH_1})
      set(relation "${CMAKE_MATCH_3}")
      set(wanted "${CMAKE_MATCH_4}")
      # A sibling package satisfies it when its version is the one built.
      if(name IN_LIST BUILT)
        set(have ${VERSION})
      else()
        execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${name} RESULT_VARIABLE status
          OUTPUT_VARIABLE have ERROR_QUIET)
        if(NOT status EQUAL 0 OR have STREQUAL "")
          continue()
        endif()
      endif()
      if(relation)
        string(REPLACE "=" "eq" op "${relation}")
        set(ops ">>" gt "<<" lt ">eq" ge "<eq" le "eq" eq)
        list(FIND ops "${op}" at)
        math(EXPR at "${at} + 1")
        list(GET ops ${at} op)
        execute_process(COMMAND dpkg --compare-versions "${have}" ${op} "${wanted}"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          continue()
        endif()
      endif()
      set(satisfied TRUE)
      break()
    endforeach()
    if(NOT satisfied)
      fail("${package} depends on \"${group}\", which nothing on this system satisfies")
    endif()
  endforeach()
endfunction()

set(build ${WORK}/build)
set(packages ${build}/packages)
file(REMOVE_RECURSE ${WORK})
run("making the packages" ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DBUILD_DIR=${build}
  -DTRACKING_HOST=${TRACKING_HOST} -DJOBS=4 -DGENERATOR=${GENERATOR} -DCXX=${CXX} -DCC=${CC}
  -P ${SOURCE_DIR}/packaging/make_packages.cmake)

# NAME_VERSION_ARCH.deb for each package; the service's only with the service.
run("dpkg --print-architecture" dpkg --print-architecture)
string(STRIP "${RUN_OUTPUT}" arch)
set(BUILT libquillfern1 libquillfern-dev quillfern-tools)
if(EXISTS ${build}/packaging/quillfern-service.service)
  list(APPEND BUILT quillfern-service)
endif()
set(expected)
foreach(package IN LISTS BUILT)
  list(APPEND expected ${package}_${VERSION}_${arch}.deb)
endforeach()
file(GLOB debs RELATIVE ${packages} ${packages}/*.deb)
list(SORT debs)
list(SORT expected)
if(NOT debs STREQUAL expected)
  fail("./run package made ${debs}, not ${expected}")
endif()

# Each package's name, version and dependencies.
foreach(package IN LISTS BUILT)
  set(deb ${packages}/${package}_${VERSION}_${arch}.deb)
  run("dpkg-deb -f ${package}" dpkg-deb -f ${deb} Package Version Depends)
  if(NOT RUN_OUTPUT MATCHES "Package: ${package}\nVersion: ${VERSION}\nDepends: ([^\n]+)")
    fail("${package}: unexpected control fields:\n${RUN_OUTPUT}")
  endif()
  set(depends "${CMAKE_MATCH_1}")
  check_depends_installed(${package} "${depends}")
  set(depends_${package} "${depends}")
endforeach()
if(NOT depends_libquillfern-dev MATCHES "(^|, )libquillfern1 \\(= ${VERSION}\\)(,|$)")
  fail("libquillfern-dev does not depend on libquillfern1 (= ${VERSION}): ${depends_libquillfern-dev}")
endif()
foreach(dev libcurl libplist-dev libssl-dev libxml2-dev)
  if(NOT depends_libquillfern-dev MATCHES "${dev}")
    fail("libquillfern-dev does not depend on ${dev}, which quillfern.pc names: ${depends_libquillfern-dev}")
  endif()
endforeach()
foreach(package libquillfern1 quillfern-tools)
  foreach(library libc6 libcurl4 libssl3 libplist libxml2)
    if(NOT depends_${package} MATCHES "${library}")
      fail("${package} does not depend on ${library}: ${depends_${package}}")
    endif()
  endforeach()
endforeach()

# lintian: warnings are allowed, errors are not.
list(TRANSFORM debs PREPEND ${packages}/)
execute_process(COMMAND lintian --tag-display-limit 0 ${debs} RESULT_VARIABLE status
  OUTPUT_VARIABLE lintian ERROR_VARIABLE lintian_err)
if(NOT status EQUAL 0 OR lintian MATCHES "(^|\n)E: ")
  fail("lintian found errors (${status}):\n${lintian}\n${lintian_err}")
endif()
message(STATUS "lintian:\n${lintian}")

# Unpacked by dpkg into a scratch root with a database of its own (the
# maintainer scripts would run chrooted there, so the packages are not
# configured).
set(root ${WORK}/root)
file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates
  ${root}/var/lib/dpkg/triggers)
file(TOUCH ${root}/var/lib/dpkg/status ${root}/var/lib/dpkg/available)
run("dpkg --unpack" dpkg --root=${root} --force-depends --force-not-root --no-triggers
  --unpack ${debs})
run("dpkg -l" dpkg --root=${root} -l)
foreach(package IN LISTS BUILT)
  if(NOT RUN_OUTPUT MATCHES "\niU +${package} +${VERSION} ")
    fail("dpkg did not unpack ${package}:\n${RUN_OUTPUT}")
  endif()
endforeach()
foreach(package IN LISTS BUILT)
  foreach(file copyright changelog.gz)
    if(NOT EXISTS ${root}/usr/share/doc/${package}/${file})
      fail("${package} has no /usr/share/doc/${package}/${file}")
    endif()
  endforeach()
endforeach()

run("the packaged quillfern-inspect --version" ${root}/usr/bin/quillfern-inspect --version)
if(NOT RUN_OUTPUT STREQUAL "quillfern-inspect ${VERSION}\n")
  fail("the packaged quillfern-inspect --version printed: ${RUN_OUTPUT}")
endif()
set(manuals usr/share/man/man1/quillfern-inspect.1.gz)
if(quillfern-service IN_LIST BUILT)
  list(APPEND manuals usr/share/man/man8/quillfern-service.8.gz)
  set(unit ${root}/usr/lib/systemd/system/quillfern-service.service)
  if(NOT EXISTS ${root}/usr/bin/quillfern-service OR NOT EXISTS ${unit})
    fail("quillfern-service lacks its program or its systemd unit")
  endif()
  file(READ ${unit} unit_text)
  foreach(line "DynamicUser=yes" "StateDirectory=quillfern-service" "NoNewPrivileges=yes"
      "ExecStart=/usr/bin/quillfern-service " "ExecReload=/bin/kill -HUP $MAINPID"
      "SupplementaryGroups=quillfern-service" "Restart=on-failure")
    string(FIND "${unit_text}" "\n${line}" at)
    if(at EQUAL -1)
      fail("the systemd unit lacks ${line}")
    endif()
  endforeach()
  if(NOT unit_text MATCHES "\nEnvironment=QUILLFERN_SERVICE_DATABASE=sqlite:%S/quillfern-service/")
    fail("the systemd unit does not keep the SQLite file in the state folder")
  endif()
  if(NOT EXISTS ${root}/usr/lib/sysusers.d/quillfern-service.conf)
    fail("quillfern-service lacks its sysusers.d file (the group quillfern-service)")
  endif()
  # An upgrade restarts the running unit, the Debian way.
  run("dpkg-deb -I quillfern-service postinst" dpkg-deb -I
    ${packages}/quillfern-service_${VERSION}_${arch}.deb postinst)
  if(NOT RUN_OUTPUT MATCHES "deb-systemd-invoke try-restart quillfern-service.service")
    fail("the postinst of quillfern-service does not restart the unit on an upgrade")
  endif()
endif()
foreach(manual IN LISTS manuals)
  run("gzip -dc ${manual}" gzip -dc ${root}/${manual})
  if(NOT RUN_OUTPUT MATCHES "\n\\.TH ")
    fail("${manual} is not a man page")
  endif()
endforeach()

# Consumers against the unpacked root, through the package tests' driver.
run("the multiarch library folder" dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${RUN_OUTPUT}" multiarch)
foreach(mode find_package pkg_config)
  run("the ${mode} consumer against the packages" ${CMAKE_COMMAND}
    -DMODE=${mode} -DWORK=${WORK}/${mode} -DBUILD_DIR=${build} -DSOURCE_DIR=${SOURCE_DIR}
    -DPREFIX=${root}/usr -DLIBDIR=lib/${multiarch} -DCXX=${CXX} -DCC=${CC} -DVERSION=${VERSION}
    -DGENERATOR=${GENERATOR} -DBUILD_TYPE=${BUILD_TYPE}
    -P ${CMAKE_CURRENT_LIST_DIR}/package_test.cmake)
  message(STATUS "${mode} consumer against the packages:\n${RUN_OUTPUT}")
endforeach()

# The .tar.gz holds the whole install tree, with the licence.
set(top quillfern-${VERSION}-Linux-${SYSTEM_PROCESSOR})
set(tarball ${packages}/${top}.tar.gz)
if(NOT EXISTS ${tarball})
  file(GLOB made ${packages}/*)
  fail("no ${tarball}; made: ${made}")
endif()
file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${WORK}/tarball)
foreach(file lib/${multiarch}/libQuillfern.so.${VERSION} include/quillfern/Version.h
    lib/${multiarch}/pkgconfig/quillfern.pc lib/${multiarch}/cmake/Quillfern/QuillfernConfig.cmake
    bin/quillfern-inspect share/man/man1/quillfern-inspect.1.gz share/doc/Quillfern/LICENSE
    share/doc/Quillfern/CHANGELOG.md)
  if(NOT EXISTS ${WORK}/tarball/${top}/${file})
    fail("the .tar.gz has no ${top}/${file}")
  endif()
endforeach()

# The package build's scratch tree is about half a gigabyte; a passing run
# removes it (a failing one stops above and keeps it to look at).
file(REMOVE_RECURSE ${WORK})
