# Sourced, not run, by tools/package and bench/run: exports the compiler and
# linker flags a Debian package build uses (hardening included), and the time
# of the newest changelog entry as every time stamp, as dpkg-buildpackage
# does. Needs dpkg-dev. CMake reads CXXFLAGS and LDFLAGS, not CPPFLAGS.
# shellcheck shell=bash

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# shellcheck disable=SC2153 # CPPFLAGS comes from the eval
export CXXFLAGS="$CPPFLAGS $CXXFLAGS" LDFLAGS
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -S Timestamp \
  -l "$(dirname "${BASH_SOURCE[0]}")/../packaging/debian/changelog")"
export SOURCE_DATE_EPOCH
