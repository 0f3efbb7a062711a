find_package(ZLIB REQUIRED)
target_link_libraries(${ZV_LIB} PUBLIC ZLIB::ZLIB)
# The writer reads and writes its extents through the block core.
target_link_libraries(${ZV_LIB} PUBLIC libblock_core)
