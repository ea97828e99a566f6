# The manual page and the Debian package. Included at the end of the
# top-level CMakeLists.txt, after GNUInstallDirs.

# ---- Manual page -------------------------------------------------------------

# Debian installs manual pages gzip-compressed, and without a time stamp or
# file name in the gzip header so that two builds give the same bytes. The
# copy is made in the build tree so the source tree stays untouched. Without
# gzip the page is installed as it is; man reads either.
set(KELDRUNE_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/keldrune.1)
find_program(KELDRUNE_GZIP gzip)
mark_as_advanced(KELDRUNE_GZIP)
if(KELDRUNE_GZIP)
  set(KELDRUNE_MAN_COPY ${PROJECT_BINARY_DIR}/man/keldrune.1)
  set(KELDRUNE_MAN_PAGE ${KELDRUNE_MAN_COPY}.gz)
  add_custom_command(
    OUTPUT ${KELDRUNE_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${KELDRUNE_MAN_SOURCE} ${KELDRUNE_MAN_COPY}
    COMMAND ${KELDRUNE_GZIP} -9 -n -f ${KELDRUNE_MAN_COPY}
    DEPENDS ${KELDRUNE_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(keldrune_man ALL DEPENDS ${KELDRUNE_MAN_PAGE})
else()
  set(KELDRUNE_MAN_PAGE ${KELDRUNE_MAN_SOURCE})
endif()
install(FILES ${KELDRUNE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Debian package ----------------------------------------------------------

# `cpack -G DEB` in the build directory makes keldrune_<version>_<arch>.deb,
# installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keldrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "keldrune developers")
set(CPACK_PACKAGE_CONTACT "keldrune developers <keldrune@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a program for a limited time, then end its process tree")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above becomes the first line of the description; this is the
# extended part that follows it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "keldrune starts a program in a session of its own, lets it run for a\n"
    "given number of days, hours, minutes and seconds, and then kills the\n"
    "program together with every process it started, found through a cgroup\n"
    "of its own or, failing that, as keldrune's descendants. Pressing Esc\n"
    "lets the program run without a limit. It was first written for OS/2.")
# Depends (libc6, libstdc++6, libgcc-s1) is worked out from the binary by
# dpkg-shlibdeps, from the dpkg-dev package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
