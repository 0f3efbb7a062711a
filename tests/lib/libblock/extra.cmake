# Stand-in plug-in modules of the loader tests: one source, a few variants.
# "plugrel" lies beside the test executable (the relative-name case); the
# others in a folder of their own.
set(_plug_dir ${CMAKE_CURRENT_BINARY_DIR}/plug_modules)
foreach(_v fixed ext nosync nopwrite rel)
  add_library(zv_plug_${_v} MODULE ${ZV_TEST_ROOT}/support/plug_module.cpp)
  target_include_directories(zv_plug_${_v} PRIVATE ${CMAKE_SOURCE_DIR}/src/lib)
  target_compile_options(zv_plug_${_v} PRIVATE -fno-gnu-unique)
  set_target_properties(zv_plug_${_v} PROPERTIES PREFIX "" OUTPUT_NAME "zv_plug_${_v}"
                        LIBRARY_OUTPUT_DIRECTORY ${_plug_dir})
  target_compile_definitions(zv_plug_${_v} PRIVATE PLUG_NAME="plug${_v}")
  add_dependencies(${ZV_TEST} zv_plug_${_v})
endforeach()
target_compile_definitions(zv_plug_ext PRIVATE PLUG_FIXED=0)
target_compile_definitions(zv_plug_nosync PRIVATE PLUG_NO_SYNC)
target_compile_definitions(zv_plug_nopwrite PRIVATE PLUG_NO_PWRITE)
set_target_properties(zv_plug_rel PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_compile_definitions(${ZV_TEST} PRIVATE ZV_PLUG_DIR="${_plug_dir}")
