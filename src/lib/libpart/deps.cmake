# Partition tables are read through the block core.
target_link_libraries(${ZV_LIB} PUBLIC libblock_core)
