# The platform library's test folders make one executable.
target_compile_definitions(${ZV_TEST} PRIVATE ZV_SUPPORT_DIR="${ZV_TEST_ROOT}/support" ZV_PYTHON3="${ZV_PYTHON3}")

# env: allocation failures are made with sizes no allocator can give; the
# sanitizer's allocator must then return NULL as the C library's does.
# os: threads get exactly the stack size they ask for (no reuse of larger
# cached stacks), so the size checks see the configured value.
string(REPLACE "ASAN_OPTIONS=" "ASAN_OPTIONS=allocator_may_return_null=1:" _env "${ZV_TEST_ENV}")
set(ZV_TEST_ENVIRONMENT "${_env};GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0")

# os: the small shared module the loading tests open.
add_library(zv_test_dl_module MODULE ${ZV_TEST_ROOT}/support/dl_module.cpp)
add_dependencies(${ZV_TEST} zv_test_dl_module)
target_compile_definitions(${ZV_TEST} PRIVATE "ZV_TEST_DL_MODULE=\"$<TARGET_FILE:zv_test_dl_module>\"")

# comm: the expected errno translations are generated from python3's errno
# module.
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/gen/${ZV_TEST})
add_custom_command(
  OUTPUT ${_gen}/errno_expect.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/comm/gen_errno_expect.py ${_gen}/errno_expect.inc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/comm/gen_errno_expect.py
  VERBATIM)
target_sources(${ZV_TEST} PRIVATE ${_gen}/errno_expect.inc)
target_include_directories(${ZV_TEST} PRIVATE ${_gen})
