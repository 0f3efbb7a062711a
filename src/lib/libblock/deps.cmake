# The block layer is two targets, one by folder.  The folders block/,
# bd_plug/ and plug_comm/ make the block core (libblock_core: registry, opens,
# control commands, the plug-in loader and its comm adaptor), which the format
# libraries read through; its deps.cmake is block/deps.cmake.  Everything else
# here, the driver folders bd_*/ and the built-in table bd_builtin.cpp, is
# libblock: above the block core and the format libraries its drivers serve
# (partitions, VDI, VMDK, write caches, the remote file service, zvz
# containers); the URL driver reads the client settings and the network
# layer's stop record.
target_link_libraries(${ZV_LIB} PUBLIC libblock_core libpart libvdi libvmdk libzvi libzvsd libzvz libnet libzvcli)
# The image libraries of the "smif" driver (EWF, VMDK, VHD/VHDX, QCOW, split
# raw), found through pkg-config: their headers only.  The driver loads the
# libraries itself at its first open.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZV_LIBYAL REQUIRED libewf libvmdk libvhdi libqcow libsmraw)
target_include_directories(${ZV_LIB} PRIVATE ${ZV_LIBYAL_INCLUDE_DIRS})
target_compile_options(${ZV_LIB} PRIVATE ${ZV_LIBYAL_CFLAGS_OTHER})
# libcurl of the "curl" URL driver: its headers only.  The driver loads the
# library itself at its first open.
pkg_check_modules(ZV_CURL REQUIRED libcurl)
target_include_directories(${ZV_LIB} PRIVATE ${ZV_CURL_INCLUDE_DIRS})
target_compile_options(${ZV_LIB} PRIVATE ${ZV_CURL_CFLAGS_OTHER})
