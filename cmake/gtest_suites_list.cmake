# Run by ctest (see gtest_suites.cmake): lists the suites of _zv_exe and
# writes one test per suite into _zv_ctest_file.
execute_process(COMMAND "${_zv_exe}" --gtest_list_tests
  WORKING_DIRECTORY "${_zv_workdir}"
  TIMEOUT 120
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${_zv_exe} failed (${_rc}):\n${_out}\n${_err}")
endif()
# The comments of parameterised cases may hold any character; only the
# suite lines (not indented, ending in '.') are read, so the characters a
# list would take apart are put aside first.
string(REPLACE ";" "<semicolon>" _out "${_out}")
string(REPLACE "[" "<lb>" _out "${_out}")
string(REPLACE "]" "<rb>" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_script "")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(NOT _suite MATCHES "^DISABLED_")
      string(APPEND _script
        "add_test([==[${_suite}]==] [==[${_zv_exe}]==] [==[--gtest_filter=${_suite}.*${_zv_exclude}]==])\n"
        "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${_zv_workdir}]==] "
        "ENVIRONMENT [==[${_zv_env}]==])\n")
      math(EXPR _count "${_count} + 1")
    endif()
  endif()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "no test suites listed by ${_zv_exe}:\n${_out}")
endif()
file(WRITE "${_zv_ctest_file}" "${_script}")
