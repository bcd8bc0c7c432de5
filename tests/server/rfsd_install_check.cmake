# cmake --install of the build into a fresh prefix, then rfsd from there:
# it runs away from the build folder (its libraries through $ORIGIN), and
# its manual page (when help2man wrote one) and bash completion are in
# place. Run by ctest as
#   cmake -DBUILD=<build> -DPREFIX=<folder> -DVERSION=<v> -DMAN=<0|1> -P rfsd_install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE _rc
                OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${_rc})")
endif()
set(_expected bin/rfsd share/bash-completion/completions/rfsd)
if(MAN)
  list(APPEND _expected share/man/man1/rfsd.1)
endif()
foreach(_file ${_expected})
  if(NOT EXISTS "${PREFIX}/${_file}")
    message(FATAL_ERROR "not installed: ${_file}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/rfsd" --version OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _out STREQUAL "rfsd ${VERSION}\n")
  message(FATAL_ERROR "installed rfsd --version: exit ${_rc}, '${_out}'")
endif()
file(REMOVE_RECURSE "${PREFIX}")
