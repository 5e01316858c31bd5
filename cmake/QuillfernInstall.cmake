# Install rules: headers, the shared library, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLFERN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quillfern")

# The shared library with its SONAME link (libQuillfern.so.1) and its
# development link (libQuillfern.so). The exported target carries the include
# folder, so that a consumer needs nothing but Quillfern::Quillfern.
install(TARGETS Quillfern EXPORT QuillfernTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FRAMEWORK DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers of the C++ and the C interface.
set(QUILLFERN_PUBLIC_HEADERS DownloadTracker.h Error.h Export.h quillfern.h)
list(TRANSFORM QUILLFERN_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/quillfern/)
install(FILES ${QUILLFERN_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillfern)

install(EXPORT QuillfernTargets NAMESPACE Quillfern:: DESTINATION ${QUILLFERN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillfernConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillfernConfig.cmake INSTALL_DESTINATION ${QUILLFERN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillfernConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillfernConfig.cmake
  ${PROJECT_BINARY_DIR}/QuillfernConfigVersion.cmake DESTINATION ${QUILLFERN_CMAKE_DIR})

# pkg-config: every path relative to where the .pc file lies, so that the
# installed tree can be moved.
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
install(FILES ${PROJECT_BINARY_DIR}/quillfern.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
