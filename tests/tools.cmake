# End-to-end tests of the korvane tool: they run the built binary (serve, call, run, demo,
# key, register, about) and talk to the embedded service over real sockets.
if(KORVANE_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  find_package(nlohmann_json 3 REQUIRED)
  file(GLOB KORVANE_TOOL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp)
  add_executable(korvane_tool_tests ${KORVANE_TOOL_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_io.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/forward_proxy.cpp)
  target_include_directories(korvane_tool_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  # korvane_service and korvane are defined in tools/, which is added after the tests.
  target_link_libraries(korvane_tool_tests PRIVATE
    korvane_service korvane_internal nlohmann_json::nlohmann_json GTest::gtest_main Threads::Threads)
  # The forwarding proxy of the proxy-credentials rows writes Basic credentials with OpenSSL.
  find_package(OpenSSL REQUIRED)
  target_link_libraries(korvane_tool_tests PRIVATE OpenSSL::Crypto)
  target_compile_options(korvane_tool_tests PRIVATE ${KORVANE_WARNINGS})
  # Built with the sanitizers, GCC warns inside libstdc++'s <regex>, which five of these tests
  # use, that the library's own matcher state "may be used uninitialized": a report about
  # libstdc++'s code, not ours, and only in that build.
  if(KORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tools/commands_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tools/serve_call_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tools/faults_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tools/cli_habits_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tools/page_access_test.cpp
      PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
  target_compile_definitions(korvane_tool_tests PRIVATE KORVANE_TOOL_PATH="$<TARGET_FILE:korvane>"
    KORVANE_DOCS_DIR="${PROJECT_SOURCE_DIR}/docs")
  add_dependencies(korvane_tool_tests korvane)
  gtest_discover_tests(korvane_tool_tests TEST_PREFIX "tool." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180)
endif()
