target_compile_definitions(${ZV_TEST} PRIVATE CONF_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
