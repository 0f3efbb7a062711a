# The "lz4" codec is the LZ4 library's block format.
target_link_libraries(${ZV_LIB} PUBLIC lz4)
