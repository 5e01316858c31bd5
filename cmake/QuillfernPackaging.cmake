# Packages made by CPack (./run package): Debian packages named the Debian
# way (NAME_VERSION_ARCH.deb), one per install component, and a .tar.gz of
# the whole install tree.
#   libquillfern1      Runtime      the shared library
#   libquillfern-dev   Development  headers, development link, CMake and pkg-config files
#   quillfern-tools    Tools        quillfern-inspect and its man page
#   quillfern-service  Service      the tracking service, its man page and systemd unit
#                                   (only when the target quillfern-service exists)
# Each Debian package carries its copyright file and changelog. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr for packages, as ./run package does.
set(QUILLFERN_PACKAGE_MAINTAINER "The Quillfern authors <packages@quillfern.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

set(_qf_packages "Runtime:libquillfern1" "Development:libquillfern-dev")
if(TARGET quillfern-inspect)
  list(APPEND _qf_packages "Tools:quillfern-tools")
endif()

# The service's unit: a dynamic user with a state folder for the SQLite file.
if(TARGET quillfern-service)
  list(APPEND _qf_packages "Service:quillfern-service")
  set(QUILLFERN_SERVICE_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/quillfern-service")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quillfern-service.service.in
    ${PROJECT_BINARY_DIR}/packaging/quillfern-service.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quillfern-service.service
    DESTINATION lib/systemd/system COMPONENT Service)
  # The group that may read /etc/quillfern-service.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/service/sysusers.conf
    DESTINATION lib/sysusers.d RENAME quillfern-service.conf COMPONENT Service)
endif()

# The copyright file in Debian's format, from LICENSE, and the changelog, for
# each Debian package; a component install only, so that the .tar.gz has
# LICENSE and CHANGELOG.md instead.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _qf_license)
set(QUILLFERN_LICENSE_TEXT "")
set(_qf_in_body OFF)
foreach(_qf_line IN LISTS _qf_license)
  if(_qf_line MATCHES "^Permission is hereby granted")
    set(_qf_in_body ON)
  endif()
  if(_qf_in_body)
    if(_qf_line STREQUAL "")
      string(APPEND QUILLFERN_LICENSE_TEXT " .\n")
    else()
      string(APPEND QUILLFERN_LICENSE_TEXT " ${_qf_line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" QUILLFERN_LICENSE_TEXT "${QUILLFERN_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
string(TIMESTAMP QUILLFERN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
find_program(QUILLFERN_GZIP NAMES gzip REQUIRED)
execute_process(COMMAND ${QUILLFERN_GZIP} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_COMPONENTS_ALL)
foreach(_qf_entry IN LISTS _qf_packages)
  string(REPLACE ":" ";" _qf_entry "${_qf_entry}")
  list(GET _qf_entry 0 _qf_component)
  list(GET _qf_entry 1 _qf_package)
  string(TOUPPER ${_qf_component} _qf_upper)
  list(APPEND CPACK_COMPONENTS_ALL ${_qf_component})
  set(CPACK_DEBIAN_${_qf_upper}_PACKAGE_NAME ${_qf_package})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_qf_package}
    COMPONENT ${_qf_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME quillfern)
set(CPACK_PACKAGE_VENDOR "The Quillfern authors")
set(CPACK_PACKAGE_CONTACT "${QUILLFERN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
# The .tar.gz is the whole install tree, not one package per component.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
# Each Debian package's synopsis is the first line of its component's
# description, not the project's one summary.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
]])

# The .tar.gz: quillfern-VERSION-Linux-ARCH.tar.gz, all of the install tree.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_FILE_NAME "quillfern-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

# Debian: one package per component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLFERN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SOURCE quillfern)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file and the ldconfig trigger of the shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "report an app's installation to a tracking service once
Quillfern is a library that a host application embeds to report its
installation to a download-tracking web service exactly once, keeping a
launch flag in the app's user defaults.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# The .pc file names the private dependencies, which pkg-config then needs.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libquillfern1 (= ${PROJECT_VERSION}), libcurl4-openssl-dev | libcurl-dev, libplist-dev, libssl-dev, libxml2-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "report an app's installation once - development files
Quillfern is a library that a host application embeds to report its
installation to a download-tracking web service exactly once.
.
This package holds the C and C++ headers, the CMake package Quillfern and
the pkg-config file quillfern.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "shows what the Quillfern library reports for an app
quillfern-inspect prints the report an app that embeds the Quillfern library
sends to its tracking service, shows where the app's launch flag lives and
whether it is set, and clears it.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
# The maintainer scripts: the group, and a restart of the running unit on an
# upgrade.
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/service/postinst
  ${PROJECT_SOURCE_DIR}/packaging/service/prerm ${PROJECT_SOURCE_DIR}/packaging/service/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser | systemd")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "download-tracking service for apps that embed Quillfern
quillfern-service receives, deduplicates and durably stores the download
reports of apps that embed the Quillfern library, in SQLite or PostgreSQL,
and answers statistics and a CSV export on an admin listener. The systemd
unit runs it as a dynamic user with its SQLite file in
/var/lib/quillfern-service, reading its certificate, key and admin token
from /etc/quillfern-service as the group quillfern-service.")

include(CPack)

unset(_qf_packages)
unset(_qf_license)
