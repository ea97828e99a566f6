# The manual page, the licence, the changelog and the Debian package.
# Included at the end of the top-level CMakeLists.txt, after GNUInstallDirs.

# ---- Manual page -------------------------------------------------------------

# Debian installs manual pages and documentation gzip-compressed, and
# without a time stamp or file name in the gzip header so that two builds
# give the same bytes. The copies are made in the build tree so the source
# tree stays untouched. man reads a page either way.
set(KELDRUNE_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/keldrune.1)
find_program(KELDRUNE_GZIP gzip)
mark_as_advanced(KELDRUNE_GZIP)

# Copies SOURCE to COPY in the build tree, compresses that to COPY.gz, and
# stores in VARIABLE the path of the file to install: COPY.gz, or SOURCE
# itself where there is no gzip.
function(keldrune_gzip variable source copy)
  if(NOT KELDRUNE_GZIP)
    set(${variable} ${source} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(dir ${copy} DIRECTORY)
  get_filename_component(name ${copy} NAME)
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${KELDRUNE_GZIP} -9 -n -f ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${name} target)
  add_custom_target(keldrune_gzip_${target} ALL DEPENDS ${copy}.gz)
  set(${variable} ${copy}.gz PARENT_SCOPE)
endfunction()

keldrune_gzip(KELDRUNE_MAN_PAGE ${KELDRUNE_MAN_SOURCE}
  ${PROJECT_BINARY_DIR}/man/keldrune.1)
install(FILES ${KELDRUNE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Licence and changelog ---------------------------------------------------

# Installed with the program, as the licence asks, in the form Debian reads:
# the copyright file in the machine-readable format, whose licence text is
# LICENSE's own (one space in front of each line, "." for an empty one), and
# the changelog in Debian's format. A package built from this tree is
# Debian-native (its version has no Debian revision), so the changelog is
# installed as changelog.gz.
set(KELDRUNE_MAINTAINER "keldrune developers <maintainers@keldrune.org>")

# Both are read here, at configure time.
set(KELDRUNE_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${KELDRUNE_CHANGELOG})

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(FIND "${license}" "Permission is hereby granted" grant)
string(SUBSTRING "${license}" ${grant} -1 license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " KELDRUNE_LICENSE_TEXT " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
  ${PROJECT_BINARY_DIR}/doc/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A version without an entry would be shipped with a changelog that does not
# name it.
file(STRINGS ${KELDRUNE_CHANGELOG} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^keldrune \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR
    "packaging/debian/changelog has no entry for ${PROJECT_VERSION} on top")
endif()
keldrune_gzip(KELDRUNE_CHANGELOG_FILE ${KELDRUNE_CHANGELOG}
  ${PROJECT_BINARY_DIR}/doc/changelog)
install(FILES ${KELDRUNE_CHANGELOG_FILE} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package ----------------------------------------------------------

# `cpack -G DEB` in the build directory makes keldrune_<version>_<arch>.deb,
# installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keldrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "keldrune developers")
set(CPACK_PACKAGE_CONTACT ${KELDRUNE_MAINTAINER})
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
    "given number of days, hours, minutes and seconds, and then ends the\n"
    "program together with every process it started, found through a cgroup\n"
    "of its own or, failing that, as keldrune's descendants: each is sent\n"
    "SIGTERM and given a grace to save its work, and whatever is left is\n"
    "killed. Pressing Esc lets the program run without a limit.\n"
    ".\n"
    "Run on a terminal, it gives the program a terminal of its own: a tmux\n"
    "or GNU screen window, a free virtual console, a terminal emulator's\n"
    "window on the desktop, or a detached tmux session.\n"
    ".\n"
    "It is a console utility built for Linux whose command line and messages\n"
    "follow OS/2 conventions: options may start with / as well as -, the\n"
    "program runs under a session title, and the usage text speaks of DOS\n"
    "programs and OS/2 files.")
# Run on a terminal, keldrune gives the program one of its own with what it
# finds: tmux a window inside tmux and a detached session anywhere else, so
# it is recommended; GNU screen a window inside screen; a terminal emulator
# a window on the desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tmux)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "screen, x-terminal-emulator")
# Depends (libc6 alone, the C++ runtime being linked in) is worked out from
# the binaries by dpkg-shlibdeps, from the dpkg-dev package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
