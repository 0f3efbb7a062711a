// A small shared module for the loading tests: one known symbol.
extern "C" int zv_test_module_answer()
{
    return 42;
}
