# bash completion for keldrune                             -*- shell-script -*-
#
# The first word is the program to run: a command name, or a path to a
# program. Every later word is an option, whose value is glued to its letter,
# so no space follows a completed option but -?, which takes none. Within a
# value, such as the argument text of -a, nothing is offered.

_keldrune() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    compopt -o filenames
    local path real
    if [[ $cur == */* ]]; then
      # A path: the directories on the way and the files that may be run.
      # compgen keeps a leading ~/ as typed; -d and -x need it expanded.
      while IFS= read -r path; do
        real="$path"
        [[ $path == \~/* ]] && real="$HOME/${path#\~/}"
        [[ -d $real || -x $real ]] && COMPREPLY+=("$path")
      done < <(compgen -f -- "$cur")
    else
      # A name looked up on PATH, or the first directory of a path.
      mapfile -t COMPREPLY < <(compgen -c -- "$cur"; compgen -d -- "$cur")
    fi
    return 0
  fi

  # Options may start with / as well as -; the one typed is kept. A word
  # that is more than an option's letter (a value, the argument text) is
  # left as it is.
  local lead=-
  [[ $cur == /* ]] && lead=/
  mapfile -t COMPREPLY < <(compgen -W \
    "${lead}d ${lead}h ${lead}m ${lead}s ${lead}a ${lead}?" -- "$cur")
  if ((${#COMPREPLY[@]} > 1)) || [[ ${COMPREPLY[0]-} == ?[!?] ]]; then
    compopt -o nospace
  fi
  return 0
}
complete -F _keldrune keldrune
