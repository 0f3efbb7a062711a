# The block core: the sector cipher of encrypted devices, the client settings
# that resolve paths, and the network layer (the stop record of opens, the
# socket environment bd_exit ends).  It names no format library and no
# driver: those sit above it and reach it, not it them.
target_link_libraries(${ZV_LIB} PUBLIC libcrypt libzvcli libnet)
