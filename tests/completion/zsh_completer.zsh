# Read by the interactive zsh that zsh_test.zsh starts on a pseudo-terminal.
# It starts the completion system as a user does, with the completion on
# fpath, and as soon as the line editor starts, completes each command line of
# $KEL_ROWS (the words before the last, a tab, the last word) and writes a
# line to $KEL_OFFERS for each: every offer as zsh puts it in the line, in
# brackets. Where there is only one, zsh inserts it as it always does, with
# what it adds after it (a space, or nothing); where there are more, each is
# put in the line in turn, as menu completion puts it. Then it exits.

fpath=($KEL_COMPLETIONS $fpath)
# -u: no question about directories another user owns, -D: no dump file.
autoload -Uz compinit && compinit -u -D
path=($KEL_PATH)
cd $KEL_HERE

# Called by the completion system once the offers are made.
_kel_take() {
  kel_count=$compstate[nmatches]
  ((kel_count > 1)) && compstate[insert]=$kel_which
  compstate[list]=
}

_kel_complete_rows() {
  local before word
  local -a offers
  integer which
  while IFS=$'\t' read -r before word; do
    offers=()
    for ((which = 1; ; which++)); do
      BUFFER=$before$word
      CURSOR=$#BUFFER
      kel_which=$which kel_count=0
      comppostfuncs=(_kel_take)
      zle complete-word
      ((kel_count)) && offers+=("[${BUFFER#$before}]")
      ((which < kel_count)) || break
    done
    print -r -- ${(j: :)${(o)offers}}
  done <$KEL_ROWS >$KEL_OFFERS
  BUFFER=exit
  zle accept-line
}
zle -N zle-line-init _kel_complete_rows
