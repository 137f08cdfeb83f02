# The link lab: the agent's uploads over shaped links, each test in a network namespace of its
# own (root, as CI runs; skipped with the reason otherwise). Rows wait on the link, not on the
# CPU, so ctest runs them side by side.
if(KORVANE_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt AND NOT WIN32)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(korvane_link_lab link_lab/link_lab_test.cpp link_lab/lab.cpp link_lab/wire_link.cpp
    link_lab/wire_rows_test.cpp
    link_lab/outbox_lab_test.cpp outbox/outbox_support.cpp)
  target_include_directories(korvane_link_lab PRIVATE link_lab outbox ${PROJECT_SOURCE_DIR}/tools/service)
  target_link_libraries(korvane_link_lab PRIVATE
    korvane_service korvane_internal nlohmann_json::nlohmann_json GTest::gtest Threads::Threads)
  target_compile_options(korvane_link_lab PRIVATE ${KORVANE_WARNINGS})
  gtest_discover_tests(korvane_link_lab TEST_PREFIX "link." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 150 LABELS link_lab)
endif()
