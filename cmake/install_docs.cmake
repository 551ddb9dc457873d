# What each program installs besides itself, per install component:
#   client:    share/man/man1/tesmor.1.gz, share/doc/tesmor/copyright and changelog.gz, and its
#              completions: share/bash-completion/completions/tesmor,
#              share/zsh/vendor-completions/_tesmor, share/fish/vendor_completions.d/tesmor.fish
#   stand-in:  the same for tesmor-stand-in
# The completion directories are the ones Debian's bash, zsh and fish read packages' files from.
# Manual pages and the changelog are compressed with gzip -9n (no name, no time stamp), so their
# bytes follow from their text alone. The copyright file and the changelog are the Debian
# package's own (debian/copyright, machine-readable; debian/changelog), so an install from
# source carries the same ones as the packages.
find_program(TESMOR_GZIP gzip REQUIRED)
set(docs ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${docs})

# tesmor_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed, made at build time.
set(compressed "")
function(tesmor_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${TESMOR_GZIP} -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(compressed ${compressed} ${output} PARENT_SCOPE)
endfunction()
tesmor_gzip(${CMAKE_SOURCE_DIR}/doc/tesmor.1 ${docs}/tesmor.1.gz)
tesmor_gzip(${CMAKE_SOURCE_DIR}/debian/changelog ${docs}/changelog.gz)
if(TESMOR_STAND_IN)
  tesmor_gzip(${CMAKE_SOURCE_DIR}/doc/tesmor-stand-in.1 ${docs}/tesmor-stand-in.1.gz)
endif()
add_custom_target(tesmor_docs ALL DEPENDS ${compressed})

# tesmor_install_docs(PROGRAM COMPONENT): PROGRAM's manual page, completions, copyright and
# changelog, installed with COMPONENT.
function(tesmor_install_docs program component)
  set(share ${CMAKE_INSTALL_DATADIR})
  install(FILES ${docs}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
  install(FILES completion/${program}.bash RENAME ${program}
          DESTINATION ${share}/bash-completion/completions COMPONENT ${component})
  install(FILES completion/${program}.zsh RENAME _${program}
          DESTINATION ${share}/zsh/vendor-completions COMPONENT ${component})
  install(FILES completion/${program}.fish DESTINATION ${share}/fish/vendor_completions.d
          COMPONENT ${component})
  install(FILES debian/copyright ${docs}/changelog.gz DESTINATION ${share}/doc/${program}
          COMPONENT ${component})
endfunction()
tesmor_install_docs(tesmor client)
if(TESMOR_STAND_IN)
  tesmor_install_docs(tesmor-stand-in stand-in)
endif()
