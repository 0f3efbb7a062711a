# zv_gtest_suites(<target> WORKING_DIRECTORY <dir> ENVIRONMENT <list>
#                 [EXCLUDE <negative GoogleTest filter>])
#
# One CTest test per GoogleTest suite of <target>, named after the suite and
# running all of the suite's cases in one process (--gtest_filter=<suite>.*).
# A test process of a sanitizer build costs a good part of a second before
# and after its first case (shadow memory, the leak check at exit); a
# process per suite instead of per case keeps that cost off the many short
# cases.  The suites are listed when ctest runs, from the executable's own
# --gtest_list_tests, and listed again only after a rebuild.  Suites whose
# name begins with DISABLED_ are left out, as GoogleTest leaves them out;
# EXCLUDE (for example "*.SomeCase") leaves cases out of every suite.
set(ZV_GTEST_SUITES_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)

function(zv_gtest_suites target)
  cmake_parse_arguments(A "" "WORKING_DIRECTORY;EXCLUDE" "ENVIRONMENT" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(ctest_file ${base}_suites.cmake)
  set(include_file ${base}_suites_include.cmake)
  set(exclude "")
  if(A_EXCLUDE)
    set(exclude "-${A_EXCLUDE}")
  endif()
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(_zv_exe [==[$<TARGET_FILE:${target}>]==])
set(_zv_ctest_file [==[${ctest_file}]==])
set(_zv_workdir [==[${A_WORKING_DIRECTORY}]==])
set(_zv_env [==[${A_ENVIRONMENT}]==])
set(_zv_exclude [==[${exclude}]==])
if(EXISTS \"\${_zv_exe}\")
  if(NOT EXISTS \"\${_zv_ctest_file}\" OR
     NOT \"\${_zv_ctest_file}\" IS_NEWER_THAN \"\${_zv_exe}\" OR
     NOT \"\${_zv_ctest_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${ZV_GTEST_SUITES_LIST_SCRIPT}]==])
  endif()
  include(\"\${_zv_ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
