# Installation as a desktop application (`make install`, `cmake --install`)
# and the Debian package (`make package`, CPack). Included at the end of the
# top-level CMakeLists.txt; the version comes from project(VERSION) there.
include(GNUInstallDirs)

# What the package says about its makers. One block, read by the metainfo,
# the manual page, the Debian control file, copyright and changelog.
set(FLITZBOX_APP_ID "de.flitzbox.Flitzbox")  # reverse-DNS id: desktop entry, icon, metainfo
set(FLITZBOX_HOMEPAGE "https://flitzbox.de/")
set(FLITZBOX_DEVELOPER "Flitzbox-Entwickler")
set(FLITZBOX_MAINTAINER "Flitzbox-Entwickler <entwickler@flitzbox.de>")
set(FLITZBOX_COPYRIGHT "2026 Flitzbox-Entwickler")
set(FLITZBOX_LICENSE "LicenseRef-proprietary")
set(FLITZBOX_LICENSE_TEXT "All rights reserved.")
# The release date of PROJECT_VERSION, in the two forms AppStream/man and
# Debian's changelog (RFC 5322 date) want.
set(FLITZBOX_RELEASE_DATE "2026-12-15")
set(FLITZBOX_RELEASE_DATE_RFC2822 "Tue, 15 Dec 2026 12:00:00 +0000")

set(_src "${PROJECT_SOURCE_DIR}/packaging")
set(_out "${PROJECT_BINARY_DIR}/packaging")
set(_metainfo "${_out}/${FLITZBOX_APP_ID}.metainfo.xml")
configure_file("${_src}/${FLITZBOX_APP_ID}.metainfo.xml.in" "${_metainfo}" @ONLY)
configure_file("${_src}/flitzbox.1.in" "${_out}/flitzbox.1" @ONLY)
configure_file("${_src}/changelog.in" "${_out}/changelog" @ONLY)
configure_file("${_src}/copyright" "${_out}/copyright" @ONLY)

# Debian policy 12.1 and 12.7: manual pages and changelogs are installed
# gzip-compressed with -9; -n leaves out name and time stamp, so two builds
# of one version give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_compressed)
foreach(name flitzbox.1 changelog)
  add_custom_command(
    OUTPUT "${_out}/${name}.gz"
    COMMAND "${GZIP_PROGRAM}" -9nkf "${_out}/${name}"
    DEPENDS "${_out}/${name}"
    VERBATIM)
  list(APPEND _compressed "${_out}/${name}.gz")
endforeach()

# The hicolor theme wants the icon at fixed pixel sizes. The logo is drawn
# at 256 (assets/make-logo.py); the smaller sizes are scaled from it at
# build time by a small libpng tool, so there is one source image.
pkg_check_modules(FLITZ_ICON_PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(flitzbox-scale-icon "${_src}/scale_icon.cpp")
target_link_libraries(flitzbox-scale-icon PRIVATE PkgConfig::FLITZ_ICON_PNG)
set(_logo "${PROJECT_SOURCE_DIR}/assets/logo.png")
set(_icons)
foreach(size 48 128)
  set(icon "${_out}/icons/${size}/${FLITZBOX_APP_ID}.png")
  add_custom_command(
    OUTPUT "${icon}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_out}/icons/${size}"
    COMMAND flitzbox-scale-icon "${_logo}" "${icon}" ${size}
    DEPENDS flitzbox-scale-icon "${_logo}"
    COMMENT "Scaling the logo to ${size} pixels"
    VERBATIM)
  list(APPEND _icons "${icon}")
  install(FILES "${icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(flitzbox-desktop-files ALL DEPENDS ${_icons} ${_compressed})

install(TARGETS flitzbox RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${_logo}" RENAME "${FLITZBOX_APP_ID}.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps")
install(FILES "${_src}/${FLITZBOX_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${_metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${_out}/flitzbox.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_out}/copyright" "${_out}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Opening the firewall is one command with these: a firewalld service
# (5757/tcp and the mdns service) and a ufw application profile. firewalld
# reads lib/firewalld/services under the prefix /usr only; ufw reads
# /etc/ufw/applications.d only. The profile therefore goes to /etc when the
# prefix is /usr (the package) and under the prefix otherwise, so a
# /usr/local install never writes to /etc; the destination is decided at
# install time, when CPack's prefix is known.
install(FILES "${_src}/flitzbox.firewalld.xml" RENAME flitzbox.xml DESTINATION "lib/firewalld/services")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_flitz_ufw_dir /etc/ufw/applications.d)
  else()
    set(_flitz_ufw_dir \"\${CMAKE_INSTALL_PREFIX}/etc/ufw/applications.d\")
  endif()
  file(INSTALL DESTINATION \"\${_flitz_ufw_dir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       RENAME flitzbox FILES \"${_src}/flitzbox.ufw\")
")

# The Debian package: build/flitzbox_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flitzbox)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${FLITZBOX_DEVELOPER}")
set(CPACK_PACKAGE_CONTACT "${FLITZBOX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move files between desktop and phone over the LAN")
set(CPACK_PACKAGE_DESCRIPTION
    "Flitzbox moves files between this computer and a phone on the same local
network. The phone needs only a browser: it scans the QR code on the
desktop page and sends files into the target folder; files dropped onto
the desktop page wait in an outbox until the phone downloads them.
The program serves HTTP on port 5757, announces itself over mDNS/DNS-SD
and sits in the system tray. Its texts are German.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLITZBOX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FLITZBOX_HOMEPAGE}")
# Library dependencies come from the binary itself (dpkg-shlibdeps); the
# programs it starts are looked up at run time and only recommended:
# xdg-open for the window and the browser, a player for the receipt sound.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium, pulseaudio-utils | pipewire-bin, sound-theme-freedesktop")
# Debian wants 0644 for control files and md5sums regardless of the umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian policy 10.7.2: a file under /etc is a conffile, so dpkg keeps the
# administrator's changes to the ufw profile.
file(WRITE "${_out}/conffiles" "/etc/ufw/applications.d/flitzbox\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_out}/conffiles")
include(CPack)
