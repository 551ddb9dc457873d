# bash completion for tesmor                                    -*- shell-script -*-
#
#   tesmor <TAB>                    commit push
#   tesmor push -<TAB>              -secret -key -ca -param (those not given yet)
#   tesmor push --<TAB>             the same with two dashes
#   tesmor push -secret <TAB>       file names (also -key, -ca, and -secret=<TAB>)
#   tesmor push -param <TAB>        nothing: the value is JSON text
#
# Needs nothing but bash itself; the bash-completion package loads it on demand from
# share/bash-completion/completions/tesmor.

_tesmor() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "commit push" -- "$cur")
        return 0
    fi
    case ${COMP_WORDS[1]} in
        commit | push) ;;
        *) return 0 ;;
    esac

    # "-secret=VALUE": "=" is a word of its own when it is in COMP_WORDBREAKS (the default);
    # otherwise the word holds both, and the answers keep its "-secret=" part.
    local prefix=""
    if [[ $cur == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD >= 3)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == -*=* ]]; then
        prefix=${cur%%=*}=
        prev=${cur%%=*}
        cur=${cur#*=}
    fi

    case ${prev#-} in
        -secret | secret | -key | key | -ca | ca)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
            return 0
            ;;
        -param | param)
            return 0
            ;;
    esac

    # The flags not given yet, written with as many dashes as the word has.
    local dashes=-
    [[ $cur == --* ]] && dashes=--
    local flag word i flags=()
    for flag in secret key ca param; do
        for ((i = 2; i < COMP_CWORD; i++)); do
            word=${COMP_WORDS[i]}
            word=${word%%=*}
            [[ $word == "-$flag" || $word == "--$flag" ]] && continue 2
        done
        flags+=("$dashes$flag")
    done
    if [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${flags[*]}" -- "$cur")
    fi
    return 0
}

complete -F _tesmor tesmor
