# The expected errno translations are generated from python3's errno module.
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/gen/${ZV_TEST})
add_custom_command(
  OUTPUT ${_gen}/errno_expect.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen_errno_expect.py ${_gen}/errno_expect.inc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_errno_expect.py
  VERBATIM)
target_sources(${ZV_TEST} PRIVATE ${_gen}/errno_expect.inc)
target_include_directories(${ZV_TEST} PRIVATE ${_gen})
