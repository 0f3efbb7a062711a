# Fuzz targets: every tests/fuzz/fuzz_*.cpp holds one LLVMFuzzerTestOneInput.
# In the normal test build each is linked with the replay driver and runs
# over its seed corpus (tests/fuzz/corpus/<target>) as a CTest test.  With
# ZV_FUZZ=ON (clang, scripts/fuzz.sh) each is linked with libFuzzer instead.
file(GLOB _fuzz_srcs CONFIGURE_DEPENDS ${ZV_TEST_ROOT}/fuzz/fuzz_*.cpp)
if(ZV_FUZZ)
  # The checksum loops index a table by every byte they sum and hold no
  # branch for the engine to find, but its comparison hook on every byte
  # cost the partition target more than its parse (a GPT sums 16 KiB per
  # copy).  The checks of the sums sit in the callers, which keep theirs.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/lib/roreri/hash/crc.cpp
    PROPERTIES COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()
if(NOT ZV_FUZZ)
  # The replay driver is the same for every target: compiled once.
  add_library(zv_fuzz_replay OBJECT ${ZV_TEST_ROOT}/fuzz/replay_main.cpp)
endif()
foreach(src ${_fuzz_srcs})
  get_filename_component(t ${src} NAME_WE)
  if(ZV_FUZZ)
    add_executable(${t} ${src})
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${t} ${src} $<TARGET_OBJECTS:zv_fuzz_replay>)
    add_test(NAME ${t}_replay COMMAND ${t} ${ZV_TEST_ROOT}/fuzz/corpus/${t})
    set_tests_properties(${t}_replay PROPERTIES ENVIRONMENT "${ZV_TEST_ENV}")
  endif()
  target_link_libraries(${t} PRIVATE zv_all)
  target_include_directories(${t} PRIVATE ${ZV_TEST_ROOT} ${ZV_TEST_ROOT}/fuzz)
endforeach()
