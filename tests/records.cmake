# Records as a host writes them (records/record_probe.cpp): in order they compile; swapped
# fields, a misspelt name, a text for a long or another operation's field do not. One row per
# case, each a compile of one small file (about a second).
set(korvane_probe_cases
  "ok 0 ok"
  "swapped_texts 1 fail designator order"
  "unknown_name 2 fail has no non-static data member named"
  "text_for_a_long 3 fail invalid conversion|cannot convert"
  "another_operations_field 4 fail has no non-static data member named")
foreach(row IN LISTS korvane_probe_cases)
  string(REGEX MATCH "^([a-z_]+) ([0-9]+) ([a-z]+) ?(.*)$" _ "${row}")
  add_test(NAME records.compile.${CMAKE_MATCH_1}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DINCLUDE=${PROJECT_SOURCE_DIR}/include
            -DGENERATED=${PROJECT_BINARY_DIR}/generated
            -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/records/record_probe.cpp -DCASE=${CMAKE_MATCH_2}
            -DEXPECT=${CMAKE_MATCH_3} "-DERROR=${CMAKE_MATCH_4}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/records/compile_probe.cmake)
endforeach()
