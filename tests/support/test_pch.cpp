// The object library that builds the test executables' shared precompiled
// header needs one compile unit of its own (see tests/CMakeLists.txt).
