# A write cache reads its source and writes its files through the block core.
target_link_libraries(${ZV_LIB} PUBLIC libblock_core)
