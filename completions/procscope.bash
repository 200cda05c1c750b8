# SPDX-License-Identifier: MIT
# bash completion for procscope: its options and their values, then the command
# it runs, whose own words are completed as that command's completion does them
# (as strace's completion does). Installed as
# share/bash-completion/completions/procscope, where bash-completion loads it the
# first time procscope's words are completed.

# The long name of the option that takes its value as the next word, for WORD
# as typed (-p, or a long name or an unambiguous prefix of one, as getopt_long
# takes it); nothing for any other word.
_procscope_value_option()
{
    local name
    local valued=(--pid --events --log-format --record --interval --tree-at-end)
    [[ $1 == -p ]] && { printf '%s\n' --pid; return; }
    [[ $1 == --?* ]] || return
    # A whole name is that option, though it begins another (--log, --log-format).
    for name in --log --version --help; do
        [[ $1 == "$name" ]] && return
    done
    for name in "${valued[@]}"; do
        if [[ $name == "$1"* ]]; then
            printf '%s\n' "$name"
            return
        fi
    done
}

_procscope()
{
    local cur prev words cword split
    _init_completion -s || return

    # Where the command starts, in bash's own words (COMP_WORDS, where
    # --name=value is three words: --name, = and value): past procscope's
    # options and the values they take.
    local offset=0 i
    for ((i = 1; i <= COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
            ((i += 2)) # --name=value
            continue
        fi
        case ${COMP_WORDS[i]} in
            --)
                ((i < COMP_CWORD)) && offset=$((i + 1))
                break
                ;;
            -*)
                [[ $(_procscope_value_option "${COMP_WORDS[i]}") ]] && ((i++))
                continue
                ;;
        esac
        offset=$i
        break
    done
    if ((offset > 0)); then
        _command_offset $offset
        return
    fi

    case $(_procscope_value_option "$prev") in
        --pid)
            _pids
            return
            ;;
        --events)
            COMPREPLY=($(compgen -W 'connector ptrace sample' -- "$cur"))
            return
            ;;
        --log-format)
            COMPREPLY=($(compgen -W 'text json' -- "$cur"))
            return
            ;;
        --tree-at-end)
            COMPREPLY=($(compgen -W 'folded full none' -- "$cur"))
            return
            ;;
        --record)
            _filedir
            return
            ;;
        --interval)
            return
            ;;
    esac
    if [[ $split == true ]]; then
        [[ $prev == --l* ]] && _filedir # --log=FILE
        return
    fi

    COMPREPLY=($(compgen -W '--pid= --events= --log --log= --log-format= --record= --interval= --tree-at-end= --version --help -p -V -h --' \
        -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
} &&
    complete -F _procscope procscope
