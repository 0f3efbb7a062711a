# The block layer's test environment: scratch directory, settings, bd_init.
target_sources(${ZV_TEST} PRIVATE ${ZV_TEST_ROOT}/lib/libblock/bd_test_env.cpp)
target_include_directories(${ZV_TEST} PRIVATE ${ZV_TEST_ROOT}/lib/libblock)
