# The power-cut file system (a FUSE program of the tests' own, libfuse3) and the test program
# that cuts the power under it: the file system's own rows and, once the outbox is built, the
# outbox's power-cut rows. Without libfuse3 the whole module is left out.

# A FUSE daemon under qemu-user is no part of what the ARM runs are there to show.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
if(NOT PkgConfig_FOUND)
  find_package(PkgConfig)
endif()
if(PkgConfig_FOUND)
  pkg_check_modules(KORVANE_FUSE3 IMPORTED_TARGET fuse3)
endif()
if(NOT KORVANE_FUSE3_FOUND)
  message(STATUS "korvane: no libfuse3 (Debian libfuse3-dev): power-cut tests left out")
  return()
endif()

find_package(SQLite3)
if(NOT SQLite3_FOUND)
  message(STATUS "korvane: no SQLite (Debian libsqlite3-dev): power-cut tests left out")
  return()
endif()

add_executable(powercut_fs ${CMAKE_CURRENT_SOURCE_DIR}/support/powercut_fs.cpp)
target_link_libraries(powercut_fs PRIVATE PkgConfig::KORVANE_FUSE3)
target_compile_options(powercut_fs PRIVATE ${KORVANE_WARNINGS})
target_compile_features(powercut_fs PRIVATE cxx_std_20)

file(GLOB KORVANE_POWERCUT_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/powercut/*_test.cpp)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/include/korvane/outbox.hpp)
  list(FILTER KORVANE_POWERCUT_TEST_SOURCES EXCLUDE REGEX "outbox_test\\.cpp$")
endif()
add_executable(korvane_powercut_tests ${KORVANE_POWERCUT_TEST_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/support/powercut_mount.cpp)
target_include_directories(korvane_powercut_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(korvane_powercut_tests PRIVATE korvane_test_support korvane_internal
  SQLite::SQLite3 GTest::gtest_main)
target_compile_options(korvane_powercut_tests PRIVATE ${KORVANE_WARNINGS})
# A sanitizer build forks slowly (its shadow memory): fewer random rounds there, every other
# row in full.
if(KORVANE_SANITIZE)
  set(KORVANE_POWERCUT_RANDOM_ROUNDS 30)
else()
  set(KORVANE_POWERCUT_RANDOM_ROUNDS 300)
endif()
target_compile_definitions(korvane_powercut_tests PRIVATE
  KORVANE_POWERCUT_FS="$<TARGET_FILE:powercut_fs>"
  KORVANE_POWERCUT_RANDOM_ROUNDS=${KORVANE_POWERCUT_RANDOM_ROUNDS})
add_dependencies(korvane_powercut_tests powercut_fs)
gtest_discover_tests(korvane_powercut_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
  LABELS powercut)
