#compdef tesmor
# zsh completion for tesmor
#
#   tesmor <TAB>                    commit push
#   tesmor push -<TAB>              -secret -key -ca -param (those not given yet), also --secret ...
#   tesmor push -secret <TAB>       file names (also -key, -ca, and -secret=<TAB>)
#   tesmor push -param <TAB>        nothing: the value is JSON text
#
# Debian's zsh loads it from /usr/share/zsh/vendor-completions/_tesmor.

_tesmor() {
  local curcontext=$curcontext state line
  _arguments -C \
    '1:command:((commit\:"ask the service to commit a container to an image" push\:"ask the service to push an image to a registry"))' \
    '*:: :->flags' && return 0
  [[ $state == flags ]] || return 1
  case $line[1] in
    commit | push) ;;
    *) return 1 ;;
  esac
  # Each flag is written with one dash or two, its value in the next word or after "=".
  _arguments -S \
    '(-secret --secret)'{-secret=,--secret=}'[client certificate chain, PEM]:certificate file:_files' \
    '(-key --key)'{-key=,--key=}'[client private key, PEM]:key file:_files' \
    '(-ca --ca)'{-ca=,--ca=}"[certificate of the service's authority, PEM]:CA file:_files" \
    '(-param --param)'{-param=,--param=}'[parameters as a JSON object]:JSON text: '
}

_tesmor "$@"
