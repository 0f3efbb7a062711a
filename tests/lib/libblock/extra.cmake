# Stand-in AFF4 library modules: the full one and one without AFF4_read.  They
# stay out of the test executable's directory (the driver looks for its
# module only there), and the tests copy them where a case needs them.
set(_aff4_dir ${CMAKE_CURRENT_BINARY_DIR}/aff4_modules)
foreach(_v standin noread)
  add_library(zv_aff4_${_v} MODULE ${ZV_TEST_ROOT}/support/aff4_module.cpp)
  set_target_properties(zv_aff4_${_v} PROPERTIES PREFIX "" OUTPUT_NAME "zv_aff4_${_v}"
                        LIBRARY_OUTPUT_DIRECTORY ${_aff4_dir})
  add_dependencies(${ZV_TEST} zv_aff4_${_v})
endforeach()
target_compile_definitions(zv_aff4_noread PRIVATE AFF4_STANDIN_NO_READ)
target_compile_definitions(${ZV_TEST} PRIVATE "ZV_AFF4_MODULE=\"$<TARGET_FILE:zv_aff4_standin>\""
                                              "ZV_AFF4_NOREAD_MODULE=\"$<TARGET_FILE:zv_aff4_noread>\"")
