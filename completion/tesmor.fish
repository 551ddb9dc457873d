# fish completion for tesmor
#
#   tesmor <TAB>                    commit push
#   tesmor push -<TAB>              -secret -key -ca -param (also with two dashes)
#   tesmor push -secret <TAB>       file names (also -key, -ca)
#   tesmor push -param <TAB>        nothing: the value is JSON text
#
# Debian's fish loads it from /usr/share/fish/vendor_completions.d/tesmor.fish.

complete -c tesmor -f
complete -c tesmor -n __fish_use_subcommand -a commit -d 'Commit a container to an image'
complete -c tesmor -n __fish_use_subcommand -a push -d 'Push an image to a registry'
set -l after_command '__fish_seen_subcommand_from commit push'
complete -c tesmor -n $after_command -o secret -l secret -r -F -d 'Client certificate chain, PEM'
complete -c tesmor -n $after_command -o key -l key -r -F -d 'Client private key, PEM'
complete -c tesmor -n $after_command -o ca -l ca -r -F -d "Certificate of the service's authority, PEM"
complete -c tesmor -n $after_command -o param -l param -x -d 'Parameters as a JSON object'
