# The fish completion, run by fish itself: each row gives a command line,
# whose last word is completed, and what must be offered. fish puts a space
# after an offer that is the only one (unless it ends in / or one of = @ : . ,),
# so a letter that takes a value, once typed, must be offered nothing: the
# space would part it from its value.
#
# Usage: fish_test.fish COMPLETIONS_DIR
# (through with_shell.sh, which skips the test where fish is missing)

set -l completions (path resolve -- $argv[1])
set -g work (mktemp -d)
or exit 1
function remove_work --on-event fish_exit
    rm -rf $work
end
sh (status dirname)/fixture.sh $work
or exit 1
cd $work/here
set -gx HOME $work

# Loaded as fish loads an installed completion: by the command's name, from a
# directory on fish_complete_path, once the command is there to run.
set -g fish_complete_path $completions $fish_complete_path
printf '#!/bin/sh\n' >$work/bin/keldrune
chmod 755 $work/bin/keldrune

set -g failed 0
# check WHAT OFFERED LINE: completes the last word of LINE; OFFERED is the
# sorted offers, joined by spaces.
function check -a what offered line
    set -l offers
    begin
        set -lx PATH $work/bin
        set offers (complete -C $line | string replace -r '\t.*' '')
    end
    set -l got (path sort -- $offers | string join ' ')
    if test "$got" != "$offered"
        echo "FAIL: $what: $line"
        echo "  offered [$got], want [$offered]"
        set -g failed 1
    else
        echo "ok: $what"
    end
end

set -l all '-? -a -d -h -m -s'
check "a name: commands on PATH, and directories" \
    "kel-dir/ kel-one kel-two" "keldrune kel-"
check "a path: directories and programs, not other files" \
    "./kel-dir/ ./run" "keldrune ./"
check "a path from ~/, kept as typed" \
    "~/here/kel-dir/ ~/here/run" "keldrune ~/here/"
check "a later word: every option" $all "keldrune kel-one "
check "a dash: every option" $all "keldrune kel-one -"
check "a slash: the options in that form" \
    "/? /a /d /h /m /s" "keldrune kel-one /"
for letter in d h m s a
    for lead in - /
        check "$lead$letter typed: nothing, so no space follows it" \
            "" "keldrune kel-one $lead$letter"
    end
end
check "-? takes no value, and no file matches it" "-?" "keldrune kel-one -?"
check "-?, escaped as fish reads it" "-?" "keldrune kel-one -\\?"
check "/? takes no value either" "/?" "keldrune kel-one /?"
check "a value being typed: nothing" "" "keldrune kel-one -s5"
check "the argument text: nothing" "" "keldrune kel-one -afo"
check "the argument text, quoted: nothing" "" "keldrune kel-one -A\"b c"
check "a quoted word: nothing" "" "keldrune kel-one 'q"
check "a file's name: nothing, as keldrune takes none" "" \
    "keldrune kel-one no"
check "after a whole argument text, options again" $all \
    "keldrune kel-one -a'b c' -"

exit $failed
