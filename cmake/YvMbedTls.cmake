# mbed TLS 2.28 as built by scripts/setup.sh with the enclave's configuration.
set(YV_MBEDTLS_ROOT "${CMAKE_SOURCE_DIR}/.cache/mbedtls-current"
    CACHE PATH "mbed TLS build with the enclave's configuration (scripts/setup.sh)")
set(YV_MBEDTLS_CONFIG "${CMAKE_SOURCE_DIR}/platform/yv_mbedtls_config.h")
# The library is built against the configuration and the context of the GCM
# it takes from the platform; scripts/setup.sh hashes the two, in this order.
set(YV_MBEDTLS_BUILD_INPUTS "${YV_MBEDTLS_CONFIG}" "${CMAKE_SOURCE_DIR}/platform/gcm_alt.h")

if(NOT EXISTS "${YV_MBEDTLS_ROOT}/.complete")
  message(FATAL_ERROR "No mbed TLS build at ${YV_MBEDTLS_ROOT}: run scripts/setup.sh first.")
endif()
set(yv_build_inputs "")
foreach(input ${YV_MBEDTLS_BUILD_INPUTS})
  file(READ "${input}" yv_input_text)
  string(APPEND yv_build_inputs "${yv_input_text}")
endforeach()
string(SHA256 yv_config_hash "${yv_build_inputs}")
file(READ "${YV_MBEDTLS_ROOT}/config.sha256" yv_built_hash)
string(STRIP "${yv_built_hash}" yv_built_hash)
if(NOT yv_config_hash STREQUAL yv_built_hash)
  message(FATAL_ERROR "The mbed TLS build is for another configuration: run scripts/setup.sh.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${YV_MBEDTLS_BUILD_INPUTS} "${YV_MBEDTLS_ROOT}/config.sha256")

foreach(lib mbedcrypto mbedx509 mbedtls)
  add_library(yv::${lib} STATIC IMPORTED)
  set_target_properties(yv::${lib} PROPERTIES IMPORTED_LOCATION "${YV_MBEDTLS_ROOT}/lib/lib${lib}.a")
  # Everything that includes an mbed TLS header must see the same configuration.
  target_include_directories(yv::${lib} SYSTEM INTERFACE "${YV_MBEDTLS_ROOT}/include"
                                                         "${CMAKE_SOURCE_DIR}/platform")
  target_compile_definitions(yv::${lib} INTERFACE "MBEDTLS_CONFIG_FILE=\"yv_mbedtls_config.h\"")
endforeach()
# The library's AES key schedules and blocks and its GCM are the platform's
# (the ALT options of the configuration): every program that links it links
# them after it, where the static library finds them.
target_link_libraries(yv::mbedcrypto INTERFACE yv_platform)
target_link_libraries(yv::mbedx509 INTERFACE yv::mbedcrypto)
target_link_libraries(yv::mbedtls INTERFACE yv::mbedx509)
