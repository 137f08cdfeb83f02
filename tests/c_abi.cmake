# The C interface: a C host program that loads the shared library (run by the gtest
# CAbiProgram against the loopback service, under valgrind when there is one), and a check
# that the shared library exports the C interface and nothing else.

add_executable(korvane_c_abi_program ${CMAKE_CURRENT_SOURCE_DIR}/c_abi/c_abi_program.c)
set_target_properties(korvane_c_abi_program PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                       C_EXTENSIONS OFF)
# The header alone, compiled as C: any warning is an error here.
target_include_directories(korvane_c_abi_program PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(korvane_c_abi_program PRIVATE ${KORVANE_WARNINGS} -Werror)
target_link_libraries(korvane_c_abi_program PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(korvane_c_abi_program korvane_shared)

# Valgrind cannot run what a sanitizer instruments.
set(KORVANE_C_ABI_VALGRIND "")
if(NOT KORVANE_SANITIZE)
  find_program(KORVANE_VALGRIND_PROGRAM valgrind)
  if(KORVANE_VALGRIND_PROGRAM)
    set(KORVANE_C_ABI_VALGRIND ${KORVANE_VALGRIND_PROGRAM})
  endif()
endif()
add_dependencies(korvane_tests korvane_c_abi_program)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_C_ABI_PROGRAM="$<TARGET_FILE:korvane_c_abi_program>"
  KORVANE_SHARED_LIBRARY="$<TARGET_FILE:korvane_shared>"
  KORVANE_VALGRIND="${KORVANE_C_ABI_VALGRIND}")

add_test(NAME c_abi.exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:korvane_shared>
          -DHEADER=${PROJECT_SOURCE_DIR}/include/korvane/korvane.h
          -DDEFINITIONS=${PROJECT_SOURCE_DIR}/include/korvane/operations.def
          -P ${CMAKE_CURRENT_SOURCE_DIR}/c_abi/check_exports.cmake)
