# The remote file service client: its channel, packed transfers, the login's
# password handling and the client settings.
target_link_libraries(${ZV_LIB} PUBLIC libnet libpack libpwd libzvcli)
