# Builds the packages, run with cmake -P (./run package and the package test):
# configures the source tree SOURCE_DIR for /usr into BUILD_DIR, builds it and
# runs CPack, which leaves the .deb files and the .tar.gz in BUILD_DIR/packages.
# Inputs: SOURCE_DIR BUILD_DIR; optional TRACKING_HOST, JOBS, GENERATOR, CXX, CC,
# WERROR (ON or OFF).
cmake_minimum_required(VERSION 3.25)

foreach(input SOURCE_DIR BUILD_DIR)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "make_packages.cmake needs -D${input}=...")
  endif()
endforeach()
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()

set(args -S ${SOURCE_DIR} -B ${BUILD_DIR}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
  -DQUILLFERN_INSTALL=ON -DQUILLFERN_TESTS=OFF -DQUILLFERN_EXAMPLES=ON -DQUILLFERN_OBJC=OFF
  -DQUILLFERN_DOCS=OFF -DQUILLFERN_BENCH=OFF -DQUILLFERN_FUZZ=OFF -DQUILLFERN_SANITIZE=
  -DQUILLFERN_SERVICE=ON)
if(TRACKING_HOST)
  list(APPEND args -DQUILLFERN_TRACKING_HOST=${TRACKING_HOST})
else()
  message(WARNING "No tracking host given (QUILLFERN_TRACKING_HOST): the packaged library "
    "reports to the reserved default host, which reaches no service.")
endif()
if(GENERATOR)
  list(APPEND args -G ${GENERATOR})
endif()
if(CXX)
  list(APPEND args -DCMAKE_CXX_COMPILER=${CXX})
endif()
if(CC)
  list(APPEND args -DCMAKE_C_COMPILER=${CC})
endif()
if(WERROR)
  list(APPEND args -DQUILLFERN_WERROR=${WERROR})
endif()

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${BUILD_DIR}/packages)
step("configuring the package build" ${CMAKE_COMMAND} ${args})
step("building the packages' contents" ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel ${JOBS})
step("cpack" ${CMAKE_COMMAND} -E chdir ${BUILD_DIR} ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake)
file(REMOVE_RECURSE ${BUILD_DIR}/packages/_CPack_Packages)
file(GLOB made RELATIVE ${BUILD_DIR}/packages ${BUILD_DIR}/packages/*)
list(JOIN made "\n  " made)
message(STATUS "packages in ${BUILD_DIR}/packages:\n  ${made}")
