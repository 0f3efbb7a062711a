target_compile_definitions(${ZV_TEST} PRIVATE ZV_SUPPORT_DIR="${ZV_TEST_ROOT}/support" ZV_PYTHON3="${ZV_PYTHON3}")

# Threads get exactly the stack size they ask for (no reuse of larger cached
# stacks), so the size checks see the configured value.
set(ZV_TEST_PROPS ENVIRONMENT "${ZV_TEST_ENV};GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0")

# The small shared module the loading tests open.
add_library(zv_test_dl_module MODULE ${ZV_TEST_ROOT}/support/dl_module.cpp)
add_dependencies(${ZV_TEST} zv_test_dl_module)
target_compile_definitions(${ZV_TEST} PRIVATE "ZV_TEST_DL_MODULE=\"$<TARGET_FILE:zv_test_dl_module>\"")
