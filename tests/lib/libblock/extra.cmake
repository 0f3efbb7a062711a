target_compile_definitions(${ZV_TEST} PRIVATE ZV_SUPPORT_DIR="${ZV_TEST_ROOT}/support" ZV_PYTHON3="${ZV_PYTHON3}")
