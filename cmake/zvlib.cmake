# Library folders are picked up by directory: every *.cpp / *.c below
# src/lib/<name> belongs to target <name>.  A folder carries a file
# "deps.cmake" that declares the target's link dependencies on ${ZV_LIB}
# (other libraries of the tree, system libraries, compile settings).
#
# The floors: roreri and liblog call each other, so they are object libraries
# joined into one archive, "roreri"; libconf joins them (the logger's settings
# loader reads INI files and the configuration library logs), and so do the
# binary log records and their pcap files (libbsv, libbsvf), which the logger
# feeds and which log.  Every library above that archive links the archive
# (zv_add_upper_library), declares any other library it calls in its
# deps.cmake and calls nothing else; one circle is declared above the
# platform (libnet and libssl, see libnet/deps.cmake).
#
# libblock is two targets, chosen by folder alone: the block core
# "libblock_core" (the folders below in ZV_BLOCK_CORE_DIRS: registry, opens,
# control commands, the plug-in loader and its comm adaptor), which the format
# libraries (libpart, libzvi, libvmdk) read through, and "libblock", every
# other file of the folder (the built-in drivers and their table), which sits
# above the format libraries.  The core's deps.cmake is
# libblock/block/deps.cmake.
#
# A test build adds a link check per library (zv_add_link_checks): the library
# is linked alone with what it declares into a shared object that may leave no
# symbol undefined, so a call to a library it does not declare fails the build
# whatever the order of the final link.

set(ZV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)
set(ZV_PLATFORM_PARTS roreri liblog libconf libbsv libbsvf)
set(ZV_BLOCK_CORE_DIRS block bd_plug plug_comm)

function(zv_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

macro(zv_lib_common tgt)
  target_include_directories(${tgt} PUBLIC ${ZV_SRC_ROOT}/lib ${ZV_SRC_ROOT})
  target_link_libraries(${tgt} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endmacro()

# One static library of the tree above the platform archive, with the link
# dependencies its deps.cmake declares.
function(zv_add_upper_library tgt deps_file)
  add_library(${tgt} STATIC ${ARGN})
  zv_lib_common(${tgt})
  target_link_libraries(${tgt} PUBLIC roreri)
  set(ZV_LIB ${tgt})
  if(EXISTS ${deps_file})
    include(${deps_file})
  endif()
endfunction()

function(zv_add_libraries)
  set(ZV_ALL_LIBS "")
  # the platform library and the logger: one archive.  A deps.cmake of
  # either folder is applied to its object library (compile settings) and
  # to the archive (link dependencies).
  set(_objs "")
  set(_deps "")
  foreach(part ${ZV_PLATFORM_PARTS})
    zv_glob_sources(_s ${ZV_SRC_ROOT}/lib/${part})
    if(_s)
      add_library(${part}_obj OBJECT ${_s})
      zv_lib_common(${part}_obj)
      list(APPEND _objs $<TARGET_OBJECTS:${part}_obj>)
      if(EXISTS ${ZV_SRC_ROOT}/lib/${part}/deps.cmake)
        set(ZV_LIB ${part}_obj)
        include(${ZV_SRC_ROOT}/lib/${part}/deps.cmake)
        list(APPEND _deps ${ZV_SRC_ROOT}/lib/${part}/deps.cmake)
      endif()
    endif()
  endforeach()
  if(_objs)
    add_library(roreri STATIC ${_objs})
    zv_lib_common(roreri)
    foreach(f ${_deps})
      set(ZV_LIB roreri)
      include(${f})
    endforeach()
    list(APPEND ZV_ALL_LIBS roreri)
  endif()

  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${ZV_SRC_ROOT}/lib ${ZV_SRC_ROOT}/lib/*)
  list(SORT _dirs)
  foreach(d ${_dirs})
    if(d IN_LIST ZV_PLATFORM_PARTS OR NOT IS_DIRECTORY ${ZV_SRC_ROOT}/lib/${d})
      continue()
    endif()
    zv_glob_sources(_s ${ZV_SRC_ROOT}/lib/${d})
    if(NOT _s)
      continue()
    endif()
    if(d STREQUAL "libblock")
      set(_core "")
      foreach(sub ${ZV_BLOCK_CORE_DIRS})
        zv_glob_sources(_c ${ZV_SRC_ROOT}/lib/${d}/${sub})
        list(APPEND _core ${_c})
      endforeach()
      list(REMOVE_ITEM _s ${_core})
      zv_add_upper_library(libblock_core ${ZV_SRC_ROOT}/lib/${d}/block/deps.cmake ${_core})
      list(APPEND ZV_ALL_LIBS libblock_core)
    endif()
    zv_add_upper_library(${d} ${ZV_SRC_ROOT}/lib/${d}/deps.cmake ${_s})
    list(APPEND ZV_ALL_LIBS ${d})
  endforeach()

  # One interface target for the program and the tests: every library, in
  # the order their declared dependencies give.
  add_library(zv_all INTERFACE)
  target_link_libraries(zv_all INTERFACE ${ZV_ALL_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(zv_all INTERFACE ${ZV_SRC_ROOT}/lib ${ZV_SRC_ROOT})

  if(ZV_TESTS)
    zv_add_link_checks(${ZV_ALL_LIBS})
  endif()
endfunction()

# For each library, linkcheck_<library>: a shared object of the library's
# own objects linked with -Wl,--no-undefined against its declared
# dependencies only.  The checks are part of the default build of a test
# build, so an undeclared call (one that runs up a floor) stops the build.
function(zv_add_link_checks)
  foreach(lib ${ARGN})
    if(lib STREQUAL "roreri")
      set(_objs "")
      foreach(part ${ZV_PLATFORM_PARTS})
        if(TARGET ${part}_obj)
          list(APPEND _objs $<TARGET_OBJECTS:${part}_obj>)
        endif()
      endforeach()
    else()
      set(_objs $<TARGET_OBJECTS:${lib}>)
    endif()
    get_target_property(_deps ${lib} INTERFACE_LINK_LIBRARIES)
    add_library(linkcheck_${lib} SHARED ${_objs})
    target_link_libraries(linkcheck_${lib} PRIVATE ${_deps})
    target_link_options(linkcheck_${lib} PRIVATE -Wl,--no-undefined)
    set_target_properties(linkcheck_${lib} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linkcheck)
  endforeach()
endfunction()
