target_link_libraries(${ZV_LIB} PUBLIC mbedtls mbedx509 mbedcrypto)
