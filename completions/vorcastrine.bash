# bash completion for vorcastrine                          -*- shell-script -*-
#
# Options (the letters, --help and --version); algorithm names (and the
# encoders' short names) after -a and after a "+" that follows one; files and
# directories after -i, -o, -A and -T, and after the "@" of a pattern file
# given to -n, -s or -d; nothing for a pattern.
# For the format's own options only the letter counts, as in the program
# itself: -input takes a path just as -i does.

_vorcastrine_short_names="huffman lzss lzw zstd"
_vorcastrine_algorithms="ENCODE_HUFFMAN DECODE_HUFFMAN ENCODE_LZSS DECODE_LZSS ENCODE_LZW DECODE_LZW CRYPT DECRYPT ENCODE_ZSTD DECODE_ZSTD"

# What the word at index $1 of the words array is, read from the start of
# the line the way the program reads it: "path" (argument of -i or -o),
# "algorithm" (after -a, or after a "+" in an -a chain), "word" (argument of
# -g) or "option".
_vorcastrine_slot()
{
    local target=$1 i=1 w
    while (( i < target )); do
        w=${words[i]}
        if [[ $w == -?* ]]; then
            case ${w:1:1} in
                i | o | A | T)
                    (( i + 1 == target )) && { echo path; return; }
                    (( i += 2 ))
                    continue
                    ;;
                g | n | s | d)
                    (( i + 1 == target )) && { echo word; return; }
                    (( i += 2 ))
                    continue
                    ;;
                a)
                    (( i + 1 == target )) && { echo algorithm; return; }
                    (( i += 2 ))
                    while [[ ${words[i]} == + ]]; do
                        (( i + 1 == target )) && { echo algorithm; return; }
                        (( i + 1 < target )) || break
                        (( i += 2 ))
                    done
                    continue
                    ;;
            esac
        fi
        (( i++ ))
    done
    echo option
}

_vorcastrine()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi

    COMPREPLY=()
    local a upper
    case $(_vorcastrine_slot "$cword") in
        path)
            if declare -F _filedir >/dev/null; then
                _filedir
            else
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        algorithm)
            # Names are case-insensitive: match what was typed in any case.
            upper=${cur^^}
            for a in $_vorcastrine_algorithms; do
                [[ $a == "$upper"* ]] && COMPREPLY+=("$a")
            done
            for a in $_vorcastrine_short_names; do
                [[ $a == "${cur,,}"* ]] && COMPREPLY+=("$a")
            done
            ;;
        word)
            # A pattern file after "@".
            if [[ $cur == @* ]]; then
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -- "${cur#@}"))
                COMPREPLY=("${COMPREPLY[@]/#/@}")
            fi
            ;;
        option)
            COMPREPLY=($(compgen -W "-i -o -a -x -v -t -l -g -n -s -f -q -k -K -e -p -P -F -A -T -L -O -u -d -c -h --help --version" -- "$cur"))
            ;;
    esac
}

complete -F _vorcastrine vorcastrine
