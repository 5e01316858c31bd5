# Warning flags for the project's own targets.
function(quillfern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
  if(QUILLFERN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
