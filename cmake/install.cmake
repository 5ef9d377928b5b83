# Desktop install: the binary and the stand-in studio stay side by side (the launcher finds its
# studio next to its own executable), a link in bin/ starts it, and the desktop entry and icons go
# where Linux desktops look for them.
include(GNUInstallDirs)
set(ZARN_APP_DIR ${CMAKE_INSTALL_LIBDIR}/zarn-transition-studio)
set(ZARN_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/zarn-transition-studio)
configure_file(${CMAKE_SOURCE_DIR}/cmake/zarn-transition-studio.desktop.in
               ${CMAKE_BINARY_DIR}/zarn-transition-studio.desktop @ONLY)

install(TARGETS zarn-transition-studio RUNTIME DESTINATION ${ZARN_APP_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/studio/ DESTINATION ${ZARN_APP_DIR}/resources
        PATTERN "__pycache__" EXCLUDE)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}\")
  file(CREATE_LINK \"${CMAKE_INSTALL_FULL_LIBDIR}/zarn-transition-studio/zarn-transition-studio\"
       \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/zarn-transition-studio\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${CMAKE_INSTALL_FULL_BINDIR}/zarn-transition-studio\")
")
install(FILES ${CMAKE_BINARY_DIR}/zarn-transition-studio.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${ZARN_PACKAGE_NAME}.png)
endforeach()
install(CODE "
  find_program(ZARN_ICON_CACHE gtk-update-icon-cache)
  if(ZARN_ICON_CACHE AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND \${ZARN_ICON_CACHE} -q -t -f \"${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor\" RESULT_VARIABLE _ignored)
  endif()
")

# cmake --build build --target uninstall removes exactly what the last install wrote.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -DAPP_DIR=${CMAKE_INSTALL_PREFIX}/${ZARN_APP_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake)
