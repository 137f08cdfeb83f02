# The hardening tests' own helpers inside the one test program: an https front for the test
# service (OpenSSL) and a forwarding proxy, and the openssl command that makes the test
# certificates at run time.
find_package(OpenSSL REQUIRED)
find_program(KORVANE_OPENSSL_PROGRAM openssl REQUIRED)
target_sources(korvane_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/tls_front.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/forward_proxy.cpp)
target_link_libraries(korvane_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(korvane_tests PRIVATE KORVANE_OPENSSL_PROGRAM="${KORVANE_OPENSSL_PROGRAM}")
