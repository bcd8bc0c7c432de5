# The version text of the programs: a fixed release number and, in a git
# checkout, what git describe says at configure time (the commit, "-dirty"
# for uncommitted changes). Sets ROAM_VERSION and ROAM_VERSION_TEXT.
set(ROAM_VERSION 0.9.0)
set(ROAM_VERSION_TEXT ${ROAM_VERSION})
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --tags
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _roam_describe OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _roam_describe_result)
  if(_roam_describe_result EQUAL 0 AND _roam_describe)
    set(ROAM_VERSION_TEXT "${ROAM_VERSION} (${_roam_describe})")
  endif()
endif()
