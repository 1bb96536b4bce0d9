# Installation into a Linux system and the .deb built from it by CPack
# (scripts/package-deb.sh). The executable carries everything it needs,
# including the web content extension, so nothing lies beside it: the rest is
# desktop integration (menu entry, icons) and the package's own documents.

include(GNUInstallDirs)

set(TAVRO_MAINTAINER "Tavro <desktop@tavro.example>" CACHE STRING
    "the package maintainer, as \"Name <address>\"")
# GTK names the window's class after the program name, its first letter
# capitalised, and the shell names itself by the application identifier; the
# desktop's menu ties a running window to its entry by that class (on
# Wayland by the application ID, the identifier itself).
string(SUBSTRING "${TAVRO_IDENTIFIER_EFFECTIVE}" 0 1 _tavro_first)
string(SUBSTRING "${TAVRO_IDENTIFIER_EFFECTIVE}" 1 -1 _tavro_rest)
string(TOUPPER "${_tavro_first}" _tavro_first)
set(TAVRO_WM_CLASS "${_tavro_first}${_tavro_rest}")

# The date of this release, for the software centre's release list.
set(TAVRO_RELEASE_DATE "2026-12-16")

# The apt repository the .deb takes its updates from: a static tree made by
# scripts/publish-apt.sh and served beside the update manifest. The default
# follows the service origin; empty ships no apt source at all.
set(TAVRO_APT_REPOSITORY "@TAVRO_SERVICE_ORIGIN@/download/apt" CACHE STRING
    "URL of the apt repository the .deb names (@TAVRO_SERVICE_ORIGIN@ stands for the origin; empty: no apt source)")
# The repository's public signing key, ASCII-armoured (scripts/publish-apt.sh
# writes it beside the repository). The secret half never comes near a build.
set(TAVRO_APT_KEY "" CACHE FILEPATH
    "the apt repository's public OpenPGP key, ASCII-armoured (empty: no apt source)")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging/deb)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
# The desktop entry and the software-centre metadata are named by the
# application identifier: that is how a desktop and a software centre tie the
# running program, its menu entry and its listing together.
set(TAVRO_DESKTOP_ENTRY ${TAVRO_IDENTIFIER_EFFECTIVE}.desktop)
set(TAVRO_METAINFO ${TAVRO_IDENTIFIER_EFFECTIVE}.metainfo.xml)
configure_file(${_pkg_src}/desktop-entry.desktop.in ${_pkg_out}/${TAVRO_DESKTOP_ENTRY} @ONLY)
string(REPLACE "&" "&amp;" _tavro_authors_xml "${TAVRO_AUTHORS}")
string(REPLACE "<" "&lt;" _tavro_authors_xml "${_tavro_authors_xml}")
string(REPLACE ">" "&gt;" _tavro_authors_xml "${_tavro_authors_xml}")
configure_file(${_pkg_src}/metainfo.xml.in ${_pkg_out}/${TAVRO_METAINFO} @ONLY)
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
install(FILES ${_pkg_out}/${TAVRO_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg_out}/${TAVRO_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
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

# The apt source: a file of the package's own, and the key it trusts beside
# the system's other package keyrings, so that dpkg knows both and removing
# the package takes both away. /etc/apt is given whole here, not under the
# install prefix.
string(CONFIGURE "${TAVRO_APT_REPOSITORY}" TAVRO_APT_REPOSITORY_EFFECTIVE @ONLY)
set(TAVRO_APT_SOURCE OFF)
if(NOT TAVRO_APT_REPOSITORY_EFFECTIVE STREQUAL "")
  if(NOT TAVRO_APT_REPOSITORY_EFFECTIVE MATCHES "^https://[^ \t\r\n#]+$")
    message(FATAL_ERROR "TAVRO_APT_REPOSITORY must be an https URL without spaces "
                        "(it is \"${TAVRO_APT_REPOSITORY_EFFECTIVE}\")")
  endif()
  if(TAVRO_APT_KEY STREQUAL "")
    if(TAVRO_PACKAGE_KIND STREQUAL "deb")
      message(WARNING "TAVRO_APT_KEY is not set: the .deb ships no apt source, and its users "
                      "get no updates from ${TAVRO_APT_REPOSITORY_EFFECTIVE}")
    endif()
  else()
    file(READ ${TAVRO_APT_KEY} _tavro_apt_key)
    # A secret key in this place would be published inside every package.
    if(_tavro_apt_key MATCHES "PRIVATE KEY")
      message(FATAL_ERROR "${TAVRO_APT_KEY} holds a secret key; give the public key only")
    endif()
    if(NOT _tavro_apt_key MATCHES "^-----BEGIN PGP PUBLIC KEY BLOCK-----")
      message(FATAL_ERROR "${TAVRO_APT_KEY} is no ASCII-armoured OpenPGP public key")
    endif()
    set(TAVRO_APT_SOURCE ON)
  endif()
endif()
if(TAVRO_APT_SOURCE)
  # The source names the architecture the package is built for.
  find_program(DPKG_PROGRAM dpkg)
  set(TAVRO_DEB_ARCHITECTURE amd64)
  if(DPKG_PROGRAM)
    execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                    OUTPUT_VARIABLE TAVRO_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  configure_file(${_pkg_src}/tavro-desktop.sources.in ${_pkg_out}/tavro-desktop.sources @ONLY)
  configure_file(${TAVRO_APT_KEY} ${_pkg_out}/tavro-desktop-archive-keyring.asc COPYONLY)
  install(FILES ${_pkg_out}/tavro-desktop.sources DESTINATION /etc/apt/sources.list.d)
  install(FILES ${_pkg_out}/tavro-desktop-archive-keyring.asc
          DESTINATION ${CMAKE_INSTALL_DATADIR}/keyrings)
  install(FILES ${_pkg_src}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME tavro-desktop)
endif()

# The per-user archive (scripts/package-user.sh, CPack's TGZ): the plain
# executable, which updates itself, its menu entry and icons, and the scripts
# that install it into the user's home and take it away again. Its rules
# belong to a component that only the archive asks for.
install(TARGETS tavro-desktop RUNTIME DESTINATION . COMPONENT user EXCLUDE_FROM_ALL)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/user/install.sh
                 ${PROJECT_SOURCE_DIR}/packaging/user/uninstall.sh
        DESTINATION . COMPONENT user EXCLUDE_FROM_ALL)
install(FILES ${_pkg_out}/${TAVRO_DESKTOP_ENTRY} DESTINATION share/applications
        COMPONENT user EXCLUDE_FROM_ALL)
foreach(icon IN LISTS _icons)
  file(READ ${icon} _ihdr OFFSET 16 LIMIT 4 HEX)
  math(EXPR _w "0x${_ihdr}")
  install(FILES ${icon} DESTINATION share/icons/hicolor/${_w}x${_w}/apps RENAME tavro-desktop.png
          COMPONENT user EXCLUDE_FROM_ALL)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/user/cpack-options.cmake.in
               ${CMAKE_BINARY_DIR}/cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-options.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavro-desktop)
set(CPACK_PACKAGE_VERSION ${TAVRO_VERSION_EFFECTIVE})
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
# executable's own links do not show: TLS for the web view (a GIO module), the
# update client's libcurl (loaded at its first check; 7.85 for the protocol
# names it restricts a transfer to) and the certificates both check the
# service against; the media framework's plug-ins that play what browsers
# play (WAV, Ogg Vorbis and Opus, MP3 and WebM in the base and good sets,
# which the engine's own package requires; MP4 with H.264 and AAC only in the
# libav set, which it merely recommends); and the Brazilian Portuguese
# dictionary the web view checks spelling with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "glib-networking, libcurl4 (>= 7.85) | libcurl4t64, ca-certificates, \
gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, \
hunspell-pt-br")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(TAVRO_APT_SOURCE)
  set(_tavro_deb_updates "An installation from this package is updated through the package manager,
from the Tavro repository that the package adds to apt's sources.")
else()
  set(_tavro_deb_updates "An installation from this package is updated through the package manager.")
endif()
# CPack indents the lines after the first and marks the empty one as a
# paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "desktop shell of the Tavro web application
Tavro in a window of its own: the shell checks that the Tavro service can
be reached, shows an offline screen with a retry button when it cannot,
saves the files the application hands over into the Downloads folder and
opens foreign links in the desktop's browser.

${_tavro_deb_updates}")
include(CPack)
