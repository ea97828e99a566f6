# fish completion for keldrune
#
# The first word is the program to run, completed as fish completes the start
# of a command line: a command name, or a path to a program. Every later word
# is an option, whose value is glued to its letter. fish puts a space after an
# offer that is the only one, which would leave the option without its value,
# so a letter that takes one, once typed, is offered nothing more; -?, which
# takes none, is. Within a value, such as the argument text of -a, nothing is
# offered, and no file anywhere after the program: keldrune takes none.

function __keldrune_complete
    set -l token (commandline -ct)
    if test (count (commandline -opc)) -eq 1
        complete -C "$token"
        return
    end

    # Options may start with / as well as -; the one typed is kept.
    set -l word (string unescape -- "$token")
    set -l lead -
    string match -q -- '/*' "$word"; and set lead /
    set -l letters d h m s a '?'
    set -l what "days to run, as in "$lead"d2" \
        "hours to run, as in "$lead"h2" \
        "minutes to run, as in "$lead"m30" \
        "seconds to run, as in "$lead"s30" \
        "the program's arguments, as in "$lead"a'-l /tmp'" \
        "the usage text"
    set -l typed '^'(string escape --style=regex -- "$word")
    for i in (seq (count $letters))
        set -l option $lead$letters[$i]
        string match -rq -- "$typed" $option; or continue
        if test "$option" = "$word"; and test $letters[$i] != '?'
            continue
        end
        printf '%s\t%s\n' $option $what[$i]
    end
end

complete -c keldrune -f -a '(__keldrune_complete)'
