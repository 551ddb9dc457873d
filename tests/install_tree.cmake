# Installs BUILD_DIR into a fresh PREFIX and checks that exactly the files EXPECTED (a
# comma-separated list of paths under PREFIX) land there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED=bin/tesmor,... -P install_tree.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT got)
string(REPLACE "," ";" want "${EXPECTED}")
list(SORT want)
if(NOT got STREQUAL want)
  string(REPLACE ";" "\n  " got "${got}")
  string(REPLACE ";" "\n  " want "${want}")
  message(FATAL_ERROR "installed:\n  ${got}\nwanted:\n  ${want}")
endif()
file(REMOVE_RECURSE ${PREFIX})
