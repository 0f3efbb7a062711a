# The copy engine opens its ends through the drivers (bd_init) and uses the
# sector cipher and the write cache's names.
target_link_libraries(${ZV_LIB} PUBLIC libblock libcrypt libzvi)
