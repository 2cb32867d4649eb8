# Values fixed when the library is built. A build reads only resource folders written with the same values.

# Written into the log at start-up; 40 lower-case hexadecimal digits.
string(SHA1 _plumora_default_build_id "Plumora ${PROJECT_VERSION}")
set(PLUMORA_BUILD_ID "${_plumora_default_build_id}" CACHE STRING "Build identifier")
string(LENGTH "${PLUMORA_BUILD_ID}" _plumora_build_id_length)
if(NOT PLUMORA_BUILD_ID MATCHES "^[0-9a-f]+$" OR NOT _plumora_build_id_length EQUAL 40)
    message(FATAL_ERROR "PLUMORA_BUILD_ID must be 40 lower-case hexadecimal digits")
endif()
