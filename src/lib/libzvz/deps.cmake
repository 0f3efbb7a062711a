# Records are packed through the compression-method layer.
target_link_libraries(${ZV_LIB} PUBLIC libpack)
