find_package(ZLIB REQUIRED)
target_link_libraries(${ZV_LIB} PUBLIC ZLIB::ZLIB)
