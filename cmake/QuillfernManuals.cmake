# Man pages, written in scdoc (man/*.scd) and built into roff with the
# programs they describe: quillfern-inspect(1) with the tools and
# quillfern-service(8) with the service. Installed to share/man, compressed
# as Debian's policy asks.
set(QUILLFERN_MANUALS)
if(TARGET quillfern-inspect)
  list(APPEND QUILLFERN_MANUALS "quillfern-inspect.1:Tools")
endif()
if(TARGET quillfern-service)
  list(APPEND QUILLFERN_MANUALS "quillfern-service.8:Service")
endif()
if(NOT QUILLFERN_MANUALS)
  return()
endif()

find_program(QUILLFERN_SCDOC NAMES scdoc DOC "scdoc, which turns the man pages into roff")
if(NOT QUILLFERN_SCDOC)
  message(FATAL_ERROR "The man pages need scdoc (Debian: apt-get install scdoc); "
    "configure with -DQUILLFERN_INSTALL=OFF to build without installing the tools.")
endif()
find_program(QUILLFERN_GZIP NAMES gzip REQUIRED)

set(_qf_pages)
foreach(_qf_entry IN LISTS QUILLFERN_MANUALS)
  string(REPLACE ":" ";" _qf_entry "${_qf_entry}")
  list(GET _qf_entry 0 _qf_page)
  list(GET _qf_entry 1 _qf_component)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" _qf_section "${_qf_page}")
  set(_qf_source ${PROJECT_SOURCE_DIR}/man/${_qf_page}.scd)
  set(_qf_output ${PROJECT_BINARY_DIR}/man/${_qf_page})
  add_custom_command(OUTPUT ${_qf_output} ${_qf_output}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${QUILLFERN_SCDOC} < ${_qf_source} > ${_qf_output}
    COMMAND ${QUILLFERN_GZIP} -9nc ${_qf_output} > ${_qf_output}.gz
    DEPENDS ${_qf_source}
    COMMENT "Building the man page ${_qf_page}"
    VERBATIM)
  list(APPEND _qf_pages ${_qf_output} ${_qf_output}.gz)
  install(FILES ${_qf_output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_qf_section}
    COMPONENT ${_qf_component})
endforeach()
add_custom_target(quillfern_manuals ALL DEPENDS ${_qf_pages})
unset(_qf_pages)
