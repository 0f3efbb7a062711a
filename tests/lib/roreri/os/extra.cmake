target_compile_definitions(${ZV_TEST} PRIVATE ZV_SUPPORT_DIR="${ZV_TEST_ROOT}/support")

# Threads get exactly the stack size they ask for (no reuse of larger cached
# stacks), so the size checks see the configured value.
set(ZV_TEST_PROPS ENVIRONMENT "${ZV_TEST_ENV};GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0")
