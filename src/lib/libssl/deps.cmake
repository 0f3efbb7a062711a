zv_dep(_mbedtls mbedtls)
zv_dep(_mbedx509 mbedx509)
zv_dep(_mbedcrypto mbedcrypto)
target_link_libraries(${ZV_LIB} PUBLIC ${_mbedtls} ${_mbedx509} ${_mbedcrypto})
# The other half of the libnet circle (see libnet/deps.cmake); the client
# settings give the TLS options.
target_link_libraries(${ZV_LIB} PUBLIC libnet libzvcli)
