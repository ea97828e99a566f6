#!/usr/bin/env bash
# The bash completion, run by bash itself: each row gives the words of a
# command line, the last one being completed, and what must be offered.
#
# Usage: bash_test.sh COMPLETION_FILE
# Exits 77 (skipped) where bash has no programmable completion.
set -u

if ! help compgen >/dev/null 2>&1; then
  echo "SKIP: needs a bash with programmable completion (compgen)"
  exit 77
fi
# shellcheck source=completions/keldrune.bash
. "$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sh "$(dirname "$0")/fixture.sh" "$work" || exit 1
cd "$work/here" || exit 1

# What the function asks of readline, which bash allows only while it
# completes for real.
# shellcheck disable=SC2317 # called by the completion function
compopt() { asked+=("$*"); }

failed=0
# check WHAT OFFERED ASKED WORD...: completes the last WORD; OFFERED is the
# sorted offers, ASKED the compopt calls, each joined by spaces.
check() {
  local what="$1" offered="$2" want_asked="$3"
  shift 3
  local COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
  asked=()
  PATH="$work/bin" _keldrune
  local got
  got="$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')"
  if [ "$got" != "$offered" ] || [ "${asked[*]}" != "$want_asked" ]; then
    echo "FAIL: $what: $*"
    echo "  offered [$got], want [$offered]"
    echo "  asked [${asked[*]}], want [$want_asked]"
    failed=1
  else
    echo "ok: $what"
  fi
}

all="-? -a -d -h -m -s"
check "a name: commands on PATH, and directories" \
  "kel-dir kel-one kel-two" "-o filenames" keldrune kel-
check "a path: directories and programs, not other files" \
  "./kel-dir ./run" "-o filenames" keldrune ./
# shellcheck disable=SC2088 # the ~ as typed, not expanded
HOME="$work" check "a path from ~/, kept as typed" "~/here/kel-dir ~/here/run" \
  "-o filenames" keldrune '~/here/'
check "a later word: every option, no space after it" \
  "$all" "-o nospace" keldrune kel-one ""
check "a dash: every option" "$all" "-o nospace" keldrune kel-one -
check "an option's letter: glued to its value" "-s" "-o nospace" \
  keldrune kel-one -s
check "-? takes no value, and no file matches it" "-?" "" keldrune kel-one '-?'
check "a slash: the options in that form" "/? /a /d /h /m /s" "-o nospace" \
  keldrune kel-one /
check "a value being typed: nothing" "" "" keldrune kel-one -s5
check "the argument text: nothing" "" "" keldrune kel-one -afo
check "the argument text, quoted: nothing" "" "" keldrune kel-one '-A"b c'
check "a quoted word: nothing" "" "" keldrune kel-one -a "'q"
check "after a whole argument text, options again" "-m" "-o nospace" \
  keldrune kel-one "-a'b c'" -m

if ! complete -p keldrune | grep -qx 'complete -F _keldrune keldrune'; then
  echo "FAIL: complete -p keldrune: $(complete -p keldrune 2>&1)"
  failed=1
fi
exit "$failed"
