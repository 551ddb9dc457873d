# bash completion for tesmor-stand-in                           -*- shell-script -*-
#
#   tesmor-stand-in -<TAB>               the flags not given yet (-cert -key -ca ... -make-pki)
#   tesmor-stand-in --<TAB>              the same with two dashes
#   tesmor-stand-in -cert <TAB>          file names (also -key, -ca, -scenario, -record,
#                                        -ready-file, and -cert=<TAB>)
#   tesmor-stand-in -make-pki <TAB>      directory names
#   tesmor-stand-in -name <TAB>          host names known to this machine
#   tesmor-stand-in -listen <TAB>        127.0.0.1:6060, the address the client dials
#
# Needs nothing but bash itself; the bash-completion package loads it on demand from
# share/bash-completion/completions/tesmor-stand-in.

_tesmor_stand_in() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "-cert=VALUE": "=" is a word of its own when it is in COMP_WORDBREAKS (the default);
    # otherwise the word holds both, and the answers keep its "-cert=" part.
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
        -cert | cert | -key | key | -ca | ca | -scenario | scenario | -record | record | \
            -ready-file | ready-file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        -make-pki | make-pki)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
        -name | name)
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
            ;;
        -listen | listen)
            mapfile -t COMPREPLY < <(compgen -W "127.0.0.1:6060 0.0.0.0:6060" -- "$cur")
            ;;
        *)
            # The flags not given yet: serving flags, or -make-pki and -name, never both.
            local dashes=-
            [[ $cur == --* ]] && dashes=--
            local given=" " word i
            for ((i = 1; i < COMP_CWORD; i++)); do
                word=${COMP_WORDS[i]}
                word=${word%%=*}
                [[ $word == -* ]] && given+="${word#"${word%%[!-]*}"} "
            done
            local flag flags=()
            local all="listen cert key ca scenario record ready-file make-pki name help"
            if [[ $given == *" make-pki "* || $given == *" name "* ]]; then
                all="make-pki name"
            elif [[ $given != " " ]]; then
                all="listen cert key ca scenario record ready-file"
            fi
            for flag in $all; do
                [[ $given == *" $flag "* ]] || flags+=("$dashes$flag")
            done
            if [[ -z $cur || $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "${flags[*]}" -- "$cur")
            fi
            return 0
            ;;
    esac
    [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
    return 0
}

complete -F _tesmor_stand_in tesmor-stand-in
