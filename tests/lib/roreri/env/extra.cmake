# Allocation failures are made with sizes no allocator can give; the
# sanitizer's allocator must then return NULL as the C library's does.
string(REPLACE "ASAN_OPTIONS=" "ASAN_OPTIONS=allocator_may_return_null=1:" _env "${ZV_TEST_ENV}")
set(ZV_TEST_PROPS ENVIRONMENT "${_env}")
