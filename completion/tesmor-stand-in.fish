# fish completion for tesmor-stand-in
#
#   tesmor-stand-in -<TAB>               the flags (also with two dashes)
#   tesmor-stand-in -cert <TAB>          file names (also -key, -ca, -scenario, -record,
#                                        -ready-file)
#   tesmor-stand-in -make-pki <TAB>      directory names
#   tesmor-stand-in -name <TAB>          host names
#   tesmor-stand-in -listen <TAB>        127.0.0.1:6060, the address the client dials
#
# Debian's fish loads it from /usr/share/fish/vendor_completions.d/tesmor-stand-in.fish.

complete -c tesmor-stand-in -f
complete -c tesmor-stand-in -o listen -l listen -x -a '127.0.0.1:6060 0.0.0.0:6060' -d 'Address and port to serve on'
complete -c tesmor-stand-in -o cert -l cert -r -F -d "The server's certificate chain, PEM"
complete -c tesmor-stand-in -o key -l key -r -F -d 'Its private key, PEM'
complete -c tesmor-stand-in -o ca -l ca -r -F -d 'CA certificates that client certificates must chain to'
complete -c tesmor-stand-in -o scenario -l scenario -r -F -d 'What to answer, call by call'
complete -c tesmor-stand-in -o record -l record -r -F -d 'Append one line per call to this file'
complete -c tesmor-stand-in -o ready-file -l ready-file -r -F -d 'Make this file, holding the address, once serving'
complete -c tesmor-stand-in -o make-pki -l make-pki -x -a '(__fish_complete_directories)' -d 'Make a development PKI in a directory and exit'
complete -c tesmor-stand-in -o name -l name -x -a '(__fish_print_hostnames)' -d 'The host the server certificate is for'
complete -c tesmor-stand-in -s h -o help -l help -d 'Tell how to use it'
