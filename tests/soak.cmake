# The soak: 16 agents on 16 threads against the embedded service, with descriptors, threads
# and resident memory compared from start to end, and the diagnostic log written from several
# threads and processes at once. ctest runs the short version; a long one is
# `korvane_soak --rounds 150` (or KORVANE_SOAK_ROUNDS=150). It needs the embedded service of
# tools/, defined after the tests.
if(KORVANE_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(korvane_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.cpp)
  target_include_directories(korvane_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(korvane_soak PRIVATE
    korvane_service korvane_test_support korvane_internal nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(korvane_soak PRIVATE ${KORVANE_WARNINGS})
  # operation_calls.hpp, shared with the gtest program, also reads the golden files.
  target_compile_definitions(korvane_soak PRIVATE KORVANE_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden")
  add_test(NAME soak.short COMMAND korvane_soak)
  set_tests_properties(soak.short PROPERTIES TIMEOUT 600)
endif()
