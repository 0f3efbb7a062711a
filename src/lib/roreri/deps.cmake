# XXH64 of the table hashes comes from the xxHash library.
zv_dep(_xxhash xxhash)
target_link_libraries(${ZV_LIB} PUBLIC ${_xxhash})
