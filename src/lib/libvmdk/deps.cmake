find_package(ZLIB REQUIRED)
zv_dep(_z z)
target_link_libraries(${ZV_LIB} PUBLIC ${_z})
# The writer reads and writes its extents through the block core.
target_link_libraries(${ZV_LIB} PUBLIC libblock_core)
