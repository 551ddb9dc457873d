# Run by CPack after it has built the packages (CPACK_POST_BUILD_SCRIPTS): adds
#   Built-Using: CPACK_TESMOR_CLIENT_BUILT_USING
# to the control file of the client's package, tesmor_*.deb, and builds it again with the same
# contents (dpkg-deb, files owned by root, xz).
if(NOT CPACK_TESMOR_CLIENT_BUILT_USING)
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^tesmor_.*\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nBuilt-Using:")
    # After Depends when there is one, as dpkg-gencontrol orders the fields; else after Version.
    if(control MATCHES "\nDepends:[^\n]*\n")
      string(REGEX REPLACE "(\nDepends:[^\n]*\n)" "\\1Built-Using: ${CPACK_TESMOR_CLIENT_BUILT_USING}\n"
             control "${control}")
    else()
      string(REGEX REPLACE "(\nVersion:[^\n]*\n)" "\\1Built-Using: ${CPACK_TESMOR_CLIENT_BUILT_USING}\n"
             control "${control}")
    endif()
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
                  OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${tree})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()
