target_compile_definitions(${ZV_TEST} PRIVATE ZV_SUPPORT_DIR="${ZV_TEST_ROOT}/support" ZV_PYTHON3="${ZV_PYTHON3}")
# The tests parse keys with mbed TLS themselves: a direct link (the library
# under test loads the same shared libraries at its first use).
target_link_libraries(${ZV_TEST} PRIVATE mbedtls mbedx509 mbedcrypto)
