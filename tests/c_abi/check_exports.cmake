# check_exports.cmake - the shared library exports exactly the functions korvane.h declares
# (one korvane_<Method> per row of operations.def among them) and nothing else: no C++
# symbol, no symbol of the standard library.
#   cmake -DLIBRARY=libkorvane.so -DHEADER=korvane.h -DDEFINITIONS=operations.def -P this

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" listing "${listing}")
set(exported "")
foreach(line IN LISTS listing)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()

# What the header declares: its KORVANE_API lines, and the typed function of every row.
set(declared "")
file(STRINGS ${HEADER} declarations REGEX "^[ ]*KORVANE_API ")
foreach(line IN LISTS declarations)
  if(NOT line MATCHES "##" AND line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND declared "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(STRINGS ${DEFINITIONS} rows REGEX "^KORVANE_OPERATION0?\\(")
list(LENGTH rows row_count)
if(NOT row_count EQUAL 18)
  message(FATAL_ERROR "expected 18 rows in ${DEFINITIONS}, found ${row_count}")
endif()
foreach(row IN LISTS rows)
  if(row MATCHES "\\([0-9]+, *([A-Za-z]+)")
    list(APPEND declared "korvane_${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT exported)
list(SORT declared)
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(extra OR missing)
  message(FATAL_ERROR "exports differ from korvane.h\n  exported but not declared: ${extra}\n"
                      "  declared but not exported: ${missing}")
endif()
list(LENGTH exported count)
message(STATUS "${count} symbols exported, all declared in korvane.h")
