# Included last by the top CMakeLists.txt, once every target exists.
if(NOT WIN32)
  # cmake --install: every library and program into one host program folder
  # (lib/appdataroam, found by the programs through $ORIGIN), roam,
  # zelto-host and rfsd linked into bin, and the systemd user unit.
  include(GNUInstallDirs)
  set(ROAM_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/appdataroam)
  set(_roam_installed appdataroam coreserviceengine ZLHttp zklog zeltobase zeltohost zeltoplatform zeltoclient
      zelto-host roam)
  if(TARGET rfsd)
    list(APPEND _roam_installed rfsd)
  endif()
  set_target_properties(${_roam_installed} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${_roam_installed} RUNTIME DESTINATION ${ROAM_INSTALL_DIR} LIBRARY DESTINATION ${ROAM_INSTALL_DIR})
  set(_roam_linked roam zelto-host)
  if(TARGET rfsd)
    list(APPEND _roam_linked rfsd)
    # rfsd's manual page (when help2man made it) and bash completion.
    if(TARGET rfsd_man)
      install(FILES ${CMAKE_BINARY_DIR}/server/rfsd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/server/rfsd.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME rfsd)
  endif()
  foreach(_program ${_roam_linked})
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(CREATE_LINK ../${ROAM_INSTALL_DIR}/${_program}
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_program}\" SYMBOLIC)")
  endforeach()
  set(ROAM_HOST_PROGRAM ${CMAKE_INSTALL_FULL_LIBDIR}/appdataroam/zelto-host)
  configure_file(${CMAKE_SOURCE_DIR}/host/client/zelto-host.service.in ${CMAKE_BINARY_DIR}/zelto-host.service @ONLY)
  # systemd looks for user units in <prefix>/lib/systemd/user, never below a
  # multiarch folder.
  install(FILES ${CMAKE_BINARY_DIR}/zelto-host.service DESTINATION lib/systemd/user)
  # roam's bash completion, and its man page made from --help and --version
  # (help2man), below the prefix where bash-completion and man look.
  install(FILES ${CMAKE_SOURCE_DIR}/tools/roam/roam.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME roam)
  if(TARGET roam_man_page)
    install(FILES ${ROAM_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()
