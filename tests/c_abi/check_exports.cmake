# check_exports.cmake - the shared library exports exactly the functions korvane.h declares
# (one korvane_<Method> per row of operations.def among them) and nothing else: no C++
# symbol, no symbol of the standard library. Every one carries the version node KORVANE_1,
# and the library's SONAME is the one given.
# HEADER may list several headers (korvane.h;outbox.h).
#   cmake -DLIBRARY=libkorvane.so -DSONAME=libkorvane.so.0 -DHEADER=korvane.h
#         -DDEFINITIONS=operations.def -P this

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" listing "${listing}")
set(exported "")
set(unversioned "")
foreach(line IN LISTS listing)
  if(line MATCHES "^[0-9a-fA-F]* *A KORVANE_1$")
    continue()  # the version node itself
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@]+)@@KORVANE_1$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
    list(APPEND unversioned "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(unversioned)
  message(FATAL_ERROR "exported without the version node KORVANE_1: ${unversioned}")
endif()

find_program(OBJDUMP objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed OR NOT headers MATCHES "SONAME +([^\n]+)\n")
  message(FATAL_ERROR "${LIBRARY} has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "SONAME is ${CMAKE_MATCH_1}, expected ${SONAME}")
endif()

# What the header declares: its KORVANE_API lines, and the typed function of every row.
set(declared "")
foreach(header IN LISTS HEADER)
  file(STRINGS ${header} declarations REGEX "^[ ]*KORVANE_API ")
  foreach(line IN LISTS declarations)
    if(NOT line MATCHES "##" AND line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND declared "${CMAKE_MATCH_1}")
    endif()
  endforeach()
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
message(STATUS "${count} symbols exported under KORVANE_1 by ${SONAME}, all declared in korvane.h")
