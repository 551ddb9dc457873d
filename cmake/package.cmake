# Debian packages, one per install component (scripts/package.sh builds them):
#   tesmor_<version>_<arch>.deb            the client, its manual page and bash completion
#   tesmor-stand-in_<version>_<arch>.deb   the stand-in service
# Runtime dependencies come from dpkg-shlibdeps (package dpkg-dev), the version from project(),
# the maintainer from TESMOR_PACKAGE_MAINTAINER (cmake/install_docs.cmake). Both packages are
# built from one source, "tesmor", whose changelog they carry. scripts/package.sh builds them
# with Debian's hardening flags.
set(TESMOR_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage field of the Debian packages (left out when empty)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesmor)
set(CPACK_PACKAGE_VENDOR "tesmor maintainers")
set(CPACK_PACKAGE_CONTACT "${TESMOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
if(TESMOR_STAND_IN)
  list(APPEND CPACK_COMPONENTS_ALL stand-in)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESMOR_PACKAGE_MAINTAINER}")
if(TESMOR_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TESMOR_PACKAGE_HOMEPAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's description below starts with its own summary line, so none is set for the
# project as a whole (CPack would put it in front of both).

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tesmor)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION [[
command-line client of a remote container-image service
tesmor commit asks the service to commit a container to an image; tesmor push
asks it to push an image to a registry with the user's credentials. The
service's progress text is written out as it arrives. Client and service speak
gRPC over HTTP/2 with mutual TLS; the client carries its own transport on
nghttp2 and OpenSSL.]])
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS tesmor-stand-in)

# A client linked with protobuf's static library carries a copy of it: Built-Using names the
# source package of that copy, so that the archive keeps its source and a security update of
# protobuf shows which packages must be rebuilt. CPack has no such field, so a script run after
# packaging adds it to the client's control file (cmake/built_using.cmake).
if(TESMOR_CLIENT_PROTOBUF_ARCHIVE)
  execute_process(COMMAND dpkg-query --search ${TESMOR_CLIENT_PROTOBUF_ARCHIVE}
                  OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^([^:]+).*" "\\1" owner "${owner}")
  if(status EQUAL 0)
    execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})"
                            ${owner}
                    OUTPUT_VARIABLE CPACK_TESMOR_CLIENT_BUILT_USING RESULT_VARIABLE status
                    ERROR_QUIET)
  endif()
  if(NOT status EQUAL 0 OR NOT CPACK_TESMOR_CLIENT_BUILT_USING)
    message(WARNING "No Debian package owns ${TESMOR_CLIENT_PROTOBUF_ARCHIVE}: the client "
            "package will not name the protobuf it holds (Built-Using)")
    set(CPACK_TESMOR_CLIENT_BUILT_USING "")
  endif()
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/built_using.cmake)
endif()

set(CPACK_DEBIAN_STAND-IN_PACKAGE_NAME tesmor-stand-in)
set(CPACK_DEBIAN_STAND-IN_PACKAGE_SOURCE tesmor)
set(CPACK_DEBIAN_STAND-IN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STAND-IN_DESCRIPTION [[
stand-in for the tesmor container-image service
tesmor-stand-in serves the service's commit and push calls over gRPC with
mutual TLS and plays scripted scenarios instead of touching containers or
registries, for testing tesmor and the pipelines that run it.]])

include(CPack)
