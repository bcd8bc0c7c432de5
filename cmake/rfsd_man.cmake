# Writes rfsd's manual page with help2man from rfsd's own help texts:
# rfsd --help and --version for the page, each command's --help for its
# COMMANDS section. Run by the build (server/CMakeLists.txt) as
#   cmake -DRFSD=<rfsd> -DHELP2MAN=<help2man> -DOUT=<rfsd.1> -P rfsd_man.cmake
set(_include "[COMMANDS]\n")
foreach(_command "serve" "init" "user add" "user passwd" "user del" "user show" "user quota" "user revoke-keys"
        "user list")
  separate_arguments(_args UNIX_COMMAND "${_command} --help")
  execute_process(COMMAND ${RFSD} ${_args} OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "rfsd ${_command} --help failed (${_rc})")
  endif()
  # roff: a backslash is written twice; the text is kept as it is laid out.
  string(REPLACE "\\" "\\\\" _help "${_help}")
  string(APPEND _include ".SS \"rfsd ${_command}\"\n.nf\n${_help}.fi\n")
endforeach()
string(APPEND _include "[ENVIRONMENT]\n"
  "Each setting of serve has an RFSD_* variable, named in its help above; flags override the variables, "
  "which override the defaults. RFSD_SECRET gives the key secret itself (there is no flag for it).\n"
  "[FILES]\n"
  "In the data folder: rfsd.db (with rfsd.db-wal and rfsd.db-shm), rfsd.db-turnstile, rfsd.db-reserve and the "
  "key secret, secret.\n")
file(WRITE "${OUT}.include" "${_include}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section 1 --name "cloud file store and store-key service"
          --include "${OUT}.include" --output "${OUT}" "${RFSD}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${_rc})")
endif()
