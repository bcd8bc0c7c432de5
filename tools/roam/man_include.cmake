# Writes the help2man include file of roam.1: the synopsis and every
# command's own --help, so that the man page has all of it.
# cmake -DROAM=<roam> -DOUT=<file> -P man_include.cmake
set(_text "[SYNOPSIS]\n.B roam\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGS\\fR]\n\n[COMMANDS IN DETAIL]\n")
foreach(_command put get rm ls status conflicts history restore service login demo)
  execute_process(COMMAND ${ROAM} ${_command} --help OUTPUT_VARIABLE _help RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "roam ${_command} --help failed")
  endif()
  # roff: a backslash is \e, and a line may not open with "." or "'".
  string(REPLACE "\\" "\\e" _help "${_help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _help "${_help}")
  string(APPEND _text ".SS ${_command}\n.nf\n${_help}.fi\n")
endforeach()
file(WRITE ${OUT} "${_text}")
