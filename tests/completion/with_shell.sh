#!/bin/sh
# Runs a completion test under the shell it tests, or exits 77 (skipped)
# saying that shell is missing.
#
# Usage: with_shell.sh SHELL TEST ARGUMENT...
shell="$1"
shift
if ! command -v "$shell" >/dev/null 2>&1; then
  echo "SKIP: needs $shell"
  exit 77
fi
exec "$shell" "$@"
