# The outbox's tests: SQLite, real files and file systems, the embedded service on 127.0.0.1;
# the full-disk rows mount a small tmpfs (root; skipped with the reason otherwise), and the
# kill -9 loop runs outbox_worker and kills it at random moments.
if(KORVANE_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt AND NOT WIN32)
  add_executable(korvane_outbox_tests outbox/outbox_test.cpp outbox/full_disk_test.cpp outbox/outbox_support.cpp)
  target_include_directories(korvane_outbox_tests PRIVATE outbox ${PROJECT_SOURCE_DIR}/tools/service)
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(korvane_outbox_tests PRIVATE korvane_service korvane_internal nlohmann_json::nlohmann_json
    GTest::gtest_main Threads::Threads)
  target_compile_options(korvane_outbox_tests PRIVATE ${KORVANE_WARNINGS})
  gtest_discover_tests(korvane_outbox_tests TEST_PREFIX "outbox." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

  add_executable(outbox_worker outbox/outbox_worker.cpp)
  target_link_libraries(outbox_worker PRIVATE korvane::korvane)
  target_compile_options(outbox_worker PRIVATE ${KORVANE_WARNINGS})
  add_executable(korvane_outbox_kill_loop outbox/kill_loop_test.cpp outbox/outbox_support.cpp)
  target_include_directories(korvane_outbox_kill_loop PRIVATE outbox ${PROJECT_SOURCE_DIR}/tools/service)
  target_link_libraries(korvane_outbox_kill_loop PRIVATE korvane_service korvane_internal nlohmann_json::nlohmann_json
    GTest::gtest_main Threads::Threads)
  target_compile_options(korvane_outbox_kill_loop PRIVATE ${KORVANE_WARNINGS})
  target_compile_definitions(korvane_outbox_kill_loop PRIVATE KORVANE_OUTBOX_WORKER="$<TARGET_FILE:outbox_worker>")
  add_dependencies(korvane_outbox_kill_loop outbox_worker)
  gtest_discover_tests(korvane_outbox_kill_loop TEST_PREFIX "outbox." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS outbox_durability)
endif()

# examples/outbox.c, complete as docs/outbox.md shows it, against korvane serve.
if(KORVANE_BUILD_EXAMPLES AND KORVANE_BUILD_TOOLS AND NOT WIN32)
  add_test(NAME outbox.example_c
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/outbox/example_run.sh $<TARGET_FILE:korvane>
                   $<TARGET_FILE:korvane_example_outbox_c>)
endif()
if(KORVANE_BUILD_TOOLS AND NOT WIN32)
  add_test(NAME outbox.watch_ends_on_sigterm
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/outbox/watch_run.sh $<TARGET_FILE:korvane>)
endif()
