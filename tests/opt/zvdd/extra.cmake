# The front end's operand parser lives in its own library.
target_link_libraries(${ZV_TEST} PRIVATE zvdd_front)
