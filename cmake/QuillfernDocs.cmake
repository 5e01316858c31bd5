# The HTML API reference of the public headers, made by Doxygen: the target
# docs (./run docs) writes it to docs/html in the build folder. Every public
# declaration must be documented; any Doxygen warning fails the build.
find_package(Doxygen 1.9)
if(NOT DOXYGEN_FOUND)
  message(STATUS "Doxygen not found (Debian: doxygen): no target docs")
  return()
endif()

set(DOXYGEN_PROJECT_NAME "Quillfern")
set(DOXYGEN_PROJECT_NUMBER "${PROJECT_VERSION}")
set(DOXYGEN_PROJECT_BRIEF "${PROJECT_DESCRIPTION}")
set(DOXYGEN_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/docs")
set(DOXYGEN_GENERATE_HTML YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_GENERATE_TREEVIEW YES)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_STRIP_FROM_PATH "${PROJECT_SOURCE_DIR}/include" "${PROJECT_BINARY_DIR}/include")
set(DOXYGEN_STRIP_FROM_INC_PATH "${PROJECT_SOURCE_DIR}/include" "${PROJECT_BINARY_DIR}/include")
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_EXTRACT_STATIC NO)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_NO_PARAMDOC NO)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_QT_AUTOBRIEF YES)
set(DOXYGEN_MARKDOWN_SUPPORT YES)
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
# The export macro is an attribute, not part of what a declaration says.
set(DOXYGEN_PREDEFINED "QUILLFERN_EXPORT=")
# Implementation details that the public headers must name.
set(DOXYGEN_EXCLUDE_SYMBOLS "quillfern::detail" "detail")
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE "${PROJECT_SOURCE_DIR}/docs/mainpage.md")
set(DOXYGEN_EXTENSION_MAPPING "h=C++")
set(DOXYGEN_HAVE_DOT NO)

set(QUILLFERN_DOCUMENTED_HEADERS)
foreach(header DownloadTracker.h DownloadTracker+ObjC.h Error.h Export.h quillfern.h)
  list(APPEND QUILLFERN_DOCUMENTED_HEADERS ${PROJECT_SOURCE_DIR}/include/quillfern/${header})
endforeach()
doxygen_add_docs(docs
  ${PROJECT_SOURCE_DIR}/docs/mainpage.md
  ${QUILLFERN_DOCUMENTED_HEADERS}
  ${PROJECT_BINARY_DIR}/include/quillfern/Version.h
  COMMENT "Building the API reference in ${PROJECT_BINARY_DIR}/docs/html")
