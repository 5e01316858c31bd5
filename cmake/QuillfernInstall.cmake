# Install rules. The runtime library is always installed, so that a host that
# builds the library as a subproject and links it installs what it needs.
# With QUILLFERN_INSTALL also the headers, a CMake package, a pkg-config file
# and the documents. Components: Runtime (the shared library and its SONAME
# link), Development (everything a build against it needs), and Docs (the
# licence and the changelog).
include(CMakePackageConfigHelpers)

if(NOT QUILLFERN_INSTALL)
  if(QUILLFERN_SHARED)
    install(TARGETS Quillfern
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
      FRAMEWORK DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
  endif()
  return()
endif()

set(QUILLFERN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quillfern")

# The shared library with its SONAME link (libQuillfern.so.1) and its
# development link (libQuillfern.so), or the static archive. The exported
# target carries the include folder, so that a consumer needs nothing but
# Quillfern::Quillfern.
install(TARGETS Quillfern EXPORT QuillfernTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  FRAMEWORK DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers of the C++ and the C interface, and the generated one.
set(QUILLFERN_PUBLIC_HEADERS DownloadTracker.h Error.h Export.h quillfern.h)
list(TRANSFORM QUILLFERN_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/quillfern/)
list(APPEND QUILLFERN_PUBLIC_HEADERS ${PROJECT_BINARY_DIR}/include/quillfern/Version.h)
install(FILES ${QUILLFERN_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillfern
  COMPONENT Development)

# The CMake package. A static archive leaves the linking of its private
# dependencies to the consumer, so its package finds them again.
if(QUILLFERN_SHARED)
  set(QUILLFERN_FIND_DEPENDENCIES "")
else()
  set(QUILLFERN_FIND_DEPENDENCIES "${QUILLFERN_CONFIG_DEPENDENCIES}")
endif()
install(EXPORT QuillfernTargets NAMESPACE Quillfern:: DESTINATION ${QUILLFERN_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillfernConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillfernConfig.cmake INSTALL_DESTINATION ${QUILLFERN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillfernConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillfernConfig.cmake
  ${PROJECT_BINARY_DIR}/QuillfernConfigVersion.cmake DESTINATION ${QUILLFERN_CMAKE_DIR}
  COMPONENT Development)

# pkg-config: every path relative to where the .pc file lies, so that the
# installed tree can be moved. The private dependencies are listed for
# `pkg-config --static`, which a static archive needs.
file(RELATIVE_PATH QUILLFERN_PC_PREFIX_FROM_PCDIR
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QUILLFERN_PC_PREFIX_FROM_PCDIR "${QUILLFERN_PC_PREFIX_FROM_PCDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUILLFERN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QUILLFERN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUILLFERN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QUILLFERN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillfern.pc.in ${PROJECT_BINARY_DIR}/quillfern.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillfern.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Docs)
