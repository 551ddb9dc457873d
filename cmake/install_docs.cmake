# What each program installs besides itself, per install component:
#   client:    share/man/man1/tesmor.1.gz, share/bash-completion/completions/tesmor,
#              share/doc/tesmor/copyright, share/doc/tesmor/changelog.gz
#   stand-in:  the same for tesmor-stand-in, and in its package the lintian overrides
# Manual pages and changelogs are compressed with gzip -9n (no name, no time stamp), so their
# bytes follow from their text alone. The copyright files are machine-readable (DEP-5); the
# client's also gives the terms of the protobuf copy linked into it, when it is linked in.
# The changelog's version is the project's; its date is SOURCE_DATE_EPOCH's when set
# (scripts/package.sh sets it to the last commit's time), else the configure time.
set(TESMOR_PACKAGE_MAINTAINER
    "tesmor maintainers <maintainers@users.noreply.c-seed-b7befbe4.example>"
    CACHE STRING "Maintainer of the Debian packages; also the copyright files' contact")

find_program(TESMOR_GZIP gzip REQUIRED)
set(docs ${CMAKE_BINARY_DIR}/doc)

string(TIMESTAMP TESMOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${docs}/changelog @ONLY)

set(TESMOR_COPYRIGHT_COMMENT "")
configure_file(${CMAKE_SOURCE_DIR}/cmake/copyright.in ${docs}/stand-in/copyright @ONLY)
if(TESMOR_CLIENT_PROTOBUF_ARCHIVE)
  file(READ ${CMAKE_SOURCE_DIR}/cmake/copyright-protobuf.txt TESMOR_COPYRIGHT_COMMENT)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/copyright.in ${docs}/client/copyright @ONLY)

# tesmor_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed, made at build time.
set(compressed "")
function(tesmor_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${TESMOR_GZIP} -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(compressed ${compressed} ${output} PARENT_SCOPE)
endfunction()
tesmor_gzip(${CMAKE_SOURCE_DIR}/doc/tesmor.1 ${docs}/tesmor.1.gz)
tesmor_gzip(${docs}/changelog ${docs}/changelog.gz)
if(TESMOR_STAND_IN)
  tesmor_gzip(${CMAKE_SOURCE_DIR}/doc/tesmor-stand-in.1 ${docs}/tesmor-stand-in.1.gz)
endif()
add_custom_target(tesmor_docs ALL DEPENDS ${compressed})

set(completions ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${docs}/tesmor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES completion/tesmor.bash RENAME tesmor DESTINATION ${completions} COMPONENT client)
install(FILES ${docs}/client/copyright ${docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tesmor COMPONENT client)
if(TESMOR_STAND_IN)
  install(FILES ${docs}/tesmor-stand-in.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT stand-in)
  install(FILES completion/tesmor-stand-in.bash RENAME tesmor-stand-in
          DESTINATION ${completions} COMPONENT stand-in)
  install(FILES ${docs}/stand-in/copyright ${docs}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tesmor-stand-in COMPONENT stand-in)
  # lintian's overrides, each with its reason, for the package only: a component's install
  # (which CPack makes) takes it, a whole install does not.
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/lintian-overrides-stand-in RENAME tesmor-stand-in
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT stand-in
          EXCLUDE_FROM_ALL)
endif()
