# The image libraries of the "smif" driver (EWF, VMDK, VHD/VHDX, QCOW, split
# raw), found through pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZV_LIBYAL REQUIRED IMPORTED_TARGET libewf libvmdk libvhdi libqcow libsmraw)
target_link_libraries(${ZV_LIB} PUBLIC PkgConfig::ZV_LIBYAL)
# libcurl of the "curl" URL driver.
pkg_check_modules(ZV_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(${ZV_LIB} PUBLIC PkgConfig::ZV_CURL)
