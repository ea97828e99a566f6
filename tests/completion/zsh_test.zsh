# The zsh completion, run by zsh itself: an interactive zsh on a
# pseudo-terminal (zsh's zpty) completes each row's command line in its line
# editor (see zsh_completer.zsh). Each row gives the words before the last,
# the last word, and the offers as zsh puts them in the line: in brackets,
# with what zsh adds after the only one (a space, or nothing).
#
# Usage: zsh_test.zsh COMPLETIONS_DIR
# (through with_shell.sh, which skips the test where zsh is missing)

if ! zmodload zsh/zpty 2>/dev/null || ! zmodload zsh/zselect 2>/dev/null; then
  print "SKIP: needs zsh's zpty and zselect modules"
  exit 77
fi

completions=${1:A}
tests=${0:A:h}
work=$(mktemp -d) || exit 1
trap 'rm -rf $work' EXIT
sh $tests/fixture.sh $work || exit 1

typeset -a whats befores words wants
# row WHAT BEFORE WORD OFFERED
row() {
  whats+=("$1") befores+=("$2") words+=("$3") wants+=("$4")
}

all='[-\?] [-a] [-d] [-h] [-m] [-s]'
row "a name: commands on PATH, and directories" \
  'keldrune ' kel- '[kel-dir/] [kel-one] [kel-two]'
row "a name alone: whole, and a space" 'keldrune ' kel-o '[kel-one ]'
row "a directory alone: no space, as the path goes on" \
  'keldrune ' kel-d '[kel-dir/]'
row "a path: directories and programs, not other files" \
  'keldrune ' ./ '[./kel-dir/] [./run]'
row "a path from ~/, kept as typed" \
  'keldrune ' '~/here/' '[~/here/kel-dir/] [~/here/run]'
row "a later word: every option" 'keldrune kel-one ' '' $all
row "a dash: every option" 'keldrune kel-one ' - $all
row "a slash: the options in that form" 'keldrune kel-one ' / \
  '[/\?] [/a] [/d] [/h] [/m] [/s]'
for letter in d h m s a; do
  for lead in - /; do
    row "$lead$letter: glued to its value, no space" \
      'keldrune kel-one ' $lead$letter "[$lead$letter]"
  done
done
row "-? takes no value: a space, and no file matches it" \
  'keldrune kel-one ' '-?' '[-\? ]'
row "-?, quoted as zsh reads it" 'keldrune kel-one ' '-\?' '[-\? ]'
row "/? takes no value either" 'keldrune kel-one ' '/?' '[/\? ]'
row "a value being typed: nothing" 'keldrune kel-one ' -s5 ''
row "the argument text: nothing" 'keldrune kel-one ' -afo ''
row "the argument text, quoted: nothing" 'keldrune kel-one ' '-A"b c' ''
row "a quoted word: nothing" 'keldrune kel-one ' "'q" ''
row "a file's name: nothing, as keldrune takes none" \
  'keldrune kel-one ' no ''
row "after a whole argument text, options again" \
  "keldrune kel-one -a'b c' " -m '[-m]'

for ((i = 1; i <= $#whats; i++)); do
  print -r -- "$befores[i]"$'\t'"$words[i]"
done >$work/rows

# The shell that completes: no startup file but the one that sets it up, C
# collation for the order of the offers, the fixture's PATH and home.
mkdir $work/zdot
print -r -- "source ${(q)tests}/zsh_completer.zsh" >$work/zdot/.zshrc
zpty -b completer exec env -i TERM=xterm LC_ALL=C HOME=${(q)work} \
  ZDOTDIR=${(q)work}/zdot KEL_COMPLETIONS=${(q)completions} \
  KEL_PATH=${(q)work}/bin KEL_HERE=${(q)work}/here \
  KEL_ROWS=${(q)work}/rows KEL_OFFERS=${(q)work}/offers \
  ${(q)commands[zsh]:-zsh} -d -i
terminal=$REPLY

# It exits when done; what it writes to its terminal is kept for a failure.
integer deadline=$((SECONDS + 120))
while zpty -t completer && ((SECONDS < deadline)); do
  zselect -t 50 -r $terminal
  while zpty -r completer chunk; do
    print -rn -- $chunk >>$work/terminal
  done
done
if zpty -t completer; then
  print "FAIL: zsh did not finish completing within 120 seconds"
fi
zpty -d completer

typeset -a offers
[[ -f $work/offers ]] && offers=("${(@f)$(<$work/offers)}")
failed=0
for ((i = 1; i <= $#whats; i++)); do
  if [[ $i -gt $#offers && -n $wants[i] ]] || [[ $offers[i] != $wants[i] ]]; then
    print -r -- "FAIL: $whats[i]: $befores[i]$words[i]"
    print -r -- "  offered [$offers[i]], want [$wants[i]]"
    failed=1
  else
    print -r -- "ok: $whats[i]"
  fi
done
if ((failed)) && [[ -f $work/terminal ]]; then
  print "zsh's terminal:"
  cat -v $work/terminal
fi
exit $failed
