# Library folders are picked up by directory: every *.cpp / *.c below
# src/lib/<name> belongs to target <name>.  A folder may carry a file
# "deps.cmake" that adds link dependencies to ${ZV_LIB} (system libraries,
# compile definitions).  roreri and liblog call each other, so they are
# object libraries joined into one archive, "roreri"; libconf joins them (the
# logger's settings loader reads INI files and the configuration library logs),
# and so do the binary log records and their pcap files (libbsv, libbsvf),
# which the logger feeds and which log.

set(ZV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(zv_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

macro(zv_lib_common tgt)
  target_include_directories(${tgt} PUBLIC ${ZV_SRC_ROOT}/lib ${ZV_SRC_ROOT})
  target_link_libraries(${tgt} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endmacro()

function(zv_add_libraries)
  set(ZV_ALL_LIBS "")
  # the platform library and the logger: one archive.  A deps.cmake of
  # either folder is applied to its object library (compile settings) and
  # to the archive (link dependencies).
  set(_objs "")
  set(_deps "")
  foreach(part roreri liblog libconf libbsv libbsvf)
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
    if(d STREQUAL "roreri" OR d STREQUAL "liblog" OR d STREQUAL "libconf" OR d STREQUAL "libbsv"
       OR d STREQUAL "libbsvf" OR NOT IS_DIRECTORY ${ZV_SRC_ROOT}/lib/${d})
      continue()
    endif()
    zv_glob_sources(_s ${ZV_SRC_ROOT}/lib/${d})
    if(NOT _s)
      continue()
    endif()
    add_library(${d} STATIC ${_s})
    zv_lib_common(${d})
    target_link_libraries(${d} PUBLIC roreri)
    set(ZV_LIB ${d})
    if(EXISTS ${ZV_SRC_ROOT}/lib/${d}/deps.cmake)
      include(${ZV_SRC_ROOT}/lib/${d}/deps.cmake)
    endif()
    list(APPEND ZV_ALL_LIBS ${d})
  endforeach()

  # One interface target that links everything; the libraries may call
  # each other in both directions, so the linker rescans the group.
  add_library(zv_all INTERFACE)
  if(ZV_ALL_LIBS)
    string(JOIN "," _grp ${ZV_ALL_LIBS})
    target_link_libraries(zv_all INTERFACE "$<LINK_GROUP:RESCAN,${_grp}>" Threads::Threads ${CMAKE_DL_LIBS})
  else()
    target_include_directories(zv_all INTERFACE ${ZV_SRC_ROOT}/lib ${ZV_SRC_ROOT})
  endif()
endfunction()
