# bash completion for vorcastrine-mount                    -*- shell-script -*-
#
# Its options after a "-"; a packfile, then a directory, everywhere else;
# nothing after -o (mount options) and -t (a count).

_vorcastrine_mount()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $prev == -o || $prev == -t ]]; then
        COMPREPLY=()
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "-f -p -t -o -h --help" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _vorcastrine_mount vorcastrine-mount
