# Installation into a Linux system and the .deb built from it by CPack
# (scripts/package-deb.sh). The executable carries everything it needs,
# including the web content extension, so nothing lies beside it: the rest is
# desktop integration (menu entry, icons) and the package's own documents.

include(GNUInstallDirs)

set(TAVRO_MAINTAINER "Tavro <desktop@tavro.example>" CACHE STRING
    "the package maintainer, as \"Name <address>\"")
# GTK names the window's class after the program (its capitalised file name),
# and the desktop's menu ties a running window to its entry by that class.
set(TAVRO_WM_CLASS "Tavro-desktop")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging/deb)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${_pkg_src}/tavro-desktop.desktop.in ${_pkg_out}/tavro-desktop.desktop @ONLY)
configure_file(${_pkg_src}/copyright.in ${_pkg_out}/copyright @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)
configure_file(${_pkg_src}/tavro-desktop.1.in ${_pkg_out}/tavro-desktop.1 @ONLY)

# Debian keeps change logs and manual pages compressed, without a time stamp
# in the header, so that two builds of one release give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(doc IN ITEMS changelog tavro-desktop.1)
  add_custom_command(
    OUTPUT ${_pkg_out}/${doc}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${_pkg_out}/${doc}
    DEPENDS ${_pkg_out}/${doc}
    VERBATIM)
endforeach()
add_custom_target(tavro-package-docs ALL
                  DEPENDS ${_pkg_out}/changelog.gz ${_pkg_out}/tavro-desktop.1.gz)

install(TARGETS tavro-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_pkg_out}/tavro-desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg_out}/tavro-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg_out}/copyright ${_pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavro-desktop)

# Each icon goes to the theme folder of the size it really has, read from
# its PNG header (bytes 16 to 23: width and height), not from its file name.
file(GLOB _icons ${PROJECT_SOURCE_DIR}/icons/*.png)
foreach(icon IN LISTS _icons)
  file(READ ${icon} _ihdr OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING ${_ihdr} 0 8 _w)
  string(SUBSTRING ${_ihdr} 8 8 _h)
  math(EXPR _w "0x${_w}")
  math(EXPR _h "0x${_h}")
  if(NOT _w EQUAL _h)
    message(FATAL_ERROR "${icon} is ${_w} x ${_h}; theme icons are square")
  endif()
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_w}x${_h}/apps
          RENAME tavro-desktop.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavro-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${TAVRO_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${TAVRO_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAVRO_SERVICE_ORIGIN}")
# The run-time libraries are read from the executable by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries the engine and the update client load at run time, which the
# executable's own links do not show: TLS for the web view (a GIO module) and
# the certificates both check the service against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack indents the lines after the first and marks the empty one as a
# paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "desktop shell of the Tavro web application
Tavro in a window of its own: the shell checks that the Tavro service can
be reached, shows an offline screen with a retry button when it cannot,
saves the files the application hands over into the Downloads folder and
opens foreign links in the desktop's browser.

An installation from this package is updated through the package manager.")
include(CPack)
