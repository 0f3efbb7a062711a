# The "lz4" codec is the LZ4 library's block format.
zv_dep(_lz4 lz4)
target_link_libraries(${ZV_LIB} PUBLIC ${_lz4})
