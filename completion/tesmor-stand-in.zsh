#compdef tesmor-stand-in
# zsh completion for tesmor-stand-in
#
#   tesmor-stand-in -<TAB>               the flags not given yet: serving flags, or -make-pki
#                                        and -name, never both (also with two dashes)
#   tesmor-stand-in -cert <TAB>          file names (also -key, -ca, -scenario, -record,
#                                        -ready-file)
#   tesmor-stand-in -make-pki <TAB>      directory names
#   tesmor-stand-in -name <TAB>          host names
#   tesmor-stand-in -listen <TAB>        127.0.0.1:6060, the address the client dials
#
# Debian's zsh loads it from /usr/share/zsh/vendor-completions/_tesmor-stand-in.

_tesmor-stand-in() {
  local serve='-listen --listen -cert --cert -key --key -ca --ca -scenario --scenario -record --record -ready-file --ready-file'
  local pki='-make-pki --make-pki -name --name'
  local help='-h -help --help'
  _arguments -S \
    "(- *)"{-h,-help,--help}'[tell how to use it]' \
    "($help $pki -listen --listen)"{-listen=,--listen=}'[address and port to serve on]:address:(127.0.0.1\:6060 0.0.0.0\:6060)' \
    "($help $pki -cert --cert)"{-cert=,--cert=}"[the server's certificate chain, PEM]:certificate file:_files" \
    "($help $pki -key --key)"{-key=,--key=}'[its private key, PEM]:key file:_files' \
    "($help $pki -ca --ca)"{-ca=,--ca=}'[CA certificates that client certificates must chain to]:CA file:_files' \
    "($help $pki -scenario --scenario)"{-scenario=,--scenario=}'[what to answer, call by call]:scenario file:_files' \
    "($help $pki -record --record)"{-record=,--record=}'[append one line per call to this file]:record file:_files' \
    "($help $pki -ready-file --ready-file)"{-ready-file=,--ready-file=}'[make this file, holding the address, once serving]:ready file:_files' \
    "($help $serve -make-pki --make-pki)"{-make-pki=,--make-pki=}'[make a development PKI in this directory and exit]:directory:_files -/' \
    "($help $serve -name --name)"{-name=,--name=}'[the host the server certificate is for]:host:_hosts'
}

_tesmor-stand-in "$@"
