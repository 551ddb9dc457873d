# Front end: flag sets and the parameter text.
add_library(tesmor_frontend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flags.cc
  ${CMAKE_CURRENT_LIST_DIR}/params.cc)
target_link_libraries(tesmor_frontend PUBLIC tesmor_base)
