target_link_libraries(${ZV_LIB} PUBLIC mbedtls mbedx509 mbedcrypto)
# The other half of the libnet circle (see libnet/deps.cmake); the client
# settings give the TLS options.
target_link_libraries(${ZV_LIB} PUBLIC libnet libzvcli)
