# XXH64 of the table hashes comes from the xxHash library.
target_link_libraries(${ZV_LIB} PUBLIC xxhash)
