# libnet and libssl are the one circle above the platform: a channel opens its
# TLS session through libssl, and the TLS layer moves its records over the
# channel's socket (net_sock_read, net_sock_write) and hooks its own read and
# write into the channel (net_update).  They are one floor, declared both ways.
target_link_libraries(${ZV_LIB} PUBLIC libssl libzvcli)
