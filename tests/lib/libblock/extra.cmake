# Stand-in AFF4 library modules: the full one and one without AFF4_read.  They
# stay out of the test executable's directory (the driver looks for its
# module only there), and the tests copy them where a case needs them.  They
# are built without the sanitizers, as a system library would be: the
# release binary, whose end-to-end tests use them too, cannot load a module
# that needs the sanitizer runtime.
set(_aff4_dir ${CMAKE_CURRENT_BINARY_DIR}/aff4_modules)
foreach(_v standin noread)
  add_library(zv_aff4_${_v} MODULE ${ZV_TEST_ROOT}/support/aff4_module.cpp)
  set_target_properties(zv_aff4_${_v} PROPERTIES PREFIX "" OUTPUT_NAME "zv_aff4_${_v}"
                        LIBRARY_OUTPUT_DIRECTORY ${_aff4_dir})
  target_compile_options(zv_aff4_${_v} PRIVATE -fno-sanitize=all)
  target_link_options(zv_aff4_${_v} PRIVATE -fno-sanitize=all)
  add_dependencies(${ZV_TEST} zv_aff4_${_v})
endforeach()
target_compile_definitions(zv_aff4_noread PRIVATE AFF4_STANDIN_NO_READ)
target_compile_definitions(${ZV_TEST} PRIVATE "ZV_AFF4_MODULE=\"$<TARGET_FILE:zv_aff4_standin>\""
                                              "ZV_AFF4_NOREAD_MODULE=\"$<TARGET_FILE:zv_aff4_noread>\"")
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
# The URL driver's tests start the python stand-ins of tests/support under
# the interpreter of the CLI tests (it sees Debian's python3-* packages).
target_compile_definitions(${ZV_TEST} PRIVATE ZV_SUPPORT_DIR="${ZV_TEST_ROOT}/support" ZV_PYTHON3="${ZV_PYTHON3}")
