# mbed TLS serves only the remote file service's TLS (HTTPS URLs go through
# libcurl's own): its headers here, its shared libraries loaded at the first
# TLS connection (ssl_lib.cpp), so that a run without TLS maps none and a
# security update of the system's mbed TLS reaches zvdd without a rebuild.
# The sonames are those of the installed libraries, which match the headers.
foreach(_lib mbedcrypto mbedx509 mbedtls)
  string(TOUPPER ${_lib} _up)
  find_library(ZV_${_up}_SO NAMES lib${_lib}.so)
  set(_soname "")
  if(ZV_${_up}_SO AND CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${ZV_${_up}_SO} OUTPUT_VARIABLE _dump ERROR_QUIET)
    string(REGEX MATCH "SONAME +([^ \n]+)" _m "${_dump}")
    set(_soname ${CMAKE_MATCH_1})
  endif()
  if(_soname)
    target_compile_definitions(${ZV_LIB} PRIVATE ZV_${_up}_SONAME="${_soname}")
  endif()
endforeach()
# The other half of the libnet circle (see libnet/deps.cmake); the client
# settings give the TLS options.
target_link_libraries(${ZV_LIB} PUBLIC libnet libzvcli)
