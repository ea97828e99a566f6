#!/bin/sh
# Makes, in the empty directory DIR, what each completion test completes in:
# a PATH of two programs (DIR/bin), and a current directory (DIR/here) with a
# program, a plain file, a subdirectory, and a file whose name the pattern -?
# would match.
#
# Usage: fixture.sh DIR
set -eu
mkdir -p "$1/bin" "$1/here/kel-dir"
for program in "$1/bin/kel-one" "$1/bin/kel-two" "$1/here/run"; do
  printf '#!/bin/sh\n' >"$program"
  chmod 755 "$program"
done
: >"$1/here/notes"
: >"$1/here/-x"
