# The module's export files, written from the one list of its exports in
# host/include/zelto/appdataroam.h (the lines that begin with "X(name,"):
#   appdataroam.map      the version script of libappdataroam.so
#   appdataroam.def      the export list of appdataroam.dll
#   appdataroam.exports  the names, one a line, for the export check
# Each is rewritten only when its text changes, and editing the header
# runs CMake again.

# Sets out_names to the exported names of header, in their order there.
function(roam_read_export_names out_names header)
  # Read whole: the list's lines end in a backslash, which would escape the
  # separators of a CMake list of lines.
  file(READ ${header} _text)
  string(REGEX MATCHALL "\n[ \t]*X\\([A-Za-z_][A-Za-z0-9_]*," _entries "${_text}")
  set(_names)
  foreach(_entry IN LISTS _entries)
    string(REGEX REPLACE "^\n[ \t]*X\\(([A-Za-z_][A-Za-z0-9_]*),$" "\\1" _name "${_entry}")
    if(_name IN_LIST _names)
      message(FATAL_ERROR "${header}: ${_name} is listed twice")
    endif()
    list(APPEND _names ${_name})
  endforeach()
  if(NOT _names)
    message(FATAL_ERROR "${header}: no export list (lines beginning with X(name,)")
  endif()
  set(${out_names} ${_names} PARENT_SCOPE)
endfunction()

# Writes the three files into out_dir; sets out_map, out_def and out_list to
# their paths.
function(roam_write_export_files header out_dir out_map out_def out_list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  roam_read_export_names(_names ${header})
  list(JOIN _names ";\n    " _map_names)
  list(JOIN _names "\n  " _def_names)
  list(JOIN _names "\n" _list_names)
  file(CONFIGURE OUTPUT ${out_dir}/appdataroam.map @ONLY CONTENT
"/* Written by CMake from the export list of zelto/appdataroam.h. The only
   symbols libappdataroam.so exports: its C entry points. Template statics
   of inline library code would otherwise stay visible. */
{
  global:
    @_map_names@;
  local: *;
};
")
  file(CONFIGURE OUTPUT ${out_dir}/appdataroam.def @ONLY CONTENT
"; Written by CMake from the export list of zelto/appdataroam.h. The only
; symbols appdataroam.dll exports: its C entry points, by their plain names.
LIBRARY appdataroam.dll
EXPORTS
  @_def_names@
")
  file(CONFIGURE OUTPUT ${out_dir}/appdataroam.exports @ONLY CONTENT "@_list_names@\n")
  set(${out_map} ${out_dir}/appdataroam.map PARENT_SCOPE)
  set(${out_def} ${out_dir}/appdataroam.def PARENT_SCOPE)
  set(${out_list} ${out_dir}/appdataroam.exports PARENT_SCOPE)
endfunction()
