# The library's dependencies, all private to it. Each one is found here and
# named once more for the package files: the pkg-config modules of
# quillfern.pc's Requires.private, and the find_dependency() calls that
# QuillfernConfig.cmake makes for a static build, whose archive leaves the
# linking of its dependencies to the consumer. A new dependency goes into all
# three lists.
find_package(Threads REQUIRED)
find_package(CURL 7.85 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(LibXml2 2.9 REQUIRED)
find_package(Boost 1.71 REQUIRED)

# What the library links (nlohmann_json and Boost.PropertyTree are used by
# their headers alone).
set(QUILLFERN_PRIVATE_LIBS
  CURL::libcurl OpenSSL::Crypto PkgConfig::LIBPLIST LibXml2::LibXml2 Threads::Threads)

# pkg-config modules and the linker flags that have no module: the thread
# library, the maths library and, for C programs that link the static
# archive, the C++ runtime.
set(QUILLFERN_PC_REQUIRES_PRIVATE
  "libcurl >= 7.85, libcrypto >= 3.0, libplist-2.0, libxml-2.0 >= 2.9")
set(QUILLFERN_PC_LIBS_PRIVATE "-pthread -lstdc++ -lm")

# The lines of QuillfernConfig.cmake that find the same dependencies again.
set(QUILLFERN_CONFIG_DEPENDENCIES [[
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(CURL 7.85)
find_dependency(OpenSSL 3.0 COMPONENTS Crypto)
find_dependency(LibXml2 2.9)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::LIBPLIST)
  pkg_check_modules(LIBPLIST QUIET IMPORTED_TARGET libplist-2.0)
  if(NOT TARGET PkgConfig::LIBPLIST)
    set(Quillfern_FOUND FALSE)
    set(Quillfern_NOT_FOUND_MESSAGE "Quillfern needs libplist-2.0 (Debian: libplist-dev)")
    return()
  endif()
endif()
]])
