# The block layer's scratch directory and settings serve these tests too.
target_sources(${ZV_TEST} PRIVATE ${ZV_TEST_ROOT}/lib/libblock/bd_test_env.cpp)
target_include_directories(${ZV_TEST} PRIVATE ${ZV_TEST_ROOT}/lib/libblock)
