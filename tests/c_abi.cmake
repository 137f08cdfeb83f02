# The C interface: a C host program that loads the shared library (run by the gtest
# CAbiProgram against the loopback service, under valgrind when there is one for the target),
# a check that the shared library exports the C interface and nothing else, a check that
# korvane.h names every status, and the public headers compiled on their own: korvane.h as C99
# and C11 with every warning an error, each C++ header alone.

add_executable(korvane_c_abi_program ${CMAKE_CURRENT_SOURCE_DIR}/c_abi/c_abi_program.c)
set_target_properties(korvane_c_abi_program PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                       C_EXTENSIONS OFF)
# The header alone, compiled as C: any warning is an error here.
target_include_directories(korvane_c_abi_program PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(korvane_c_abi_program PRIVATE ${KORVANE_WARNINGS} -Werror)
target_link_libraries(korvane_c_abi_program PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(korvane_c_abi_program korvane_shared)

# Valgrind cannot run what a sanitizer instruments, and the build machine's valgrind has no
# business with a program built for another CPU.
set(KORVANE_C_ABI_VALGRIND "")
if(NOT KORVANE_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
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
          -DSONAME=$<TARGET_SONAME_FILE_NAME:korvane_shared>
          "-DHEADER=${PROJECT_SOURCE_DIR}/include/korvane/korvane.h;${PROJECT_SOURCE_DIR}/include/korvane/outbox.h"
          -DDEFINITIONS=${PROJECT_SOURCE_DIR}/include/korvane/operations.def
          -P ${CMAKE_CURRENT_SOURCE_DIR}/c_abi/check_exports.cmake)

add_test(NAME c_abi.statuses
  COMMAND ${CMAKE_COMMAND} -DHEADER=${PROJECT_SOURCE_DIR}/include/korvane/korvane.h
          "-DSOURCES=${PROJECT_SOURCE_DIR}/include/korvane/status.hpp;${PROJECT_SOURCE_DIR}/include/korvane/component.hpp"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/c_abi/check_statuses.cmake)

# Header hygiene, checked when the tests are built: one object per C standard for korvane.h,
# one translation unit per C++ header that includes nothing else first.
foreach(standard 99 11)
  add_library(korvane_header_c${standard} OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/c_abi/header_alone.c)
  set_target_properties(korvane_header_c${standard} PROPERTIES
    C_STANDARD ${standard} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_include_directories(korvane_header_c${standard} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(korvane_header_c${standard} PRIVATE ${KORVANE_WARNINGS} -Werror)
  add_dependencies(korvane_tests korvane_header_c${standard})
endforeach()
file(GLOB KORVANE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/korvane/*.hpp
     ${PROJECT_SOURCE_DIR}/include/korvane/*.h)
set(header_units "")
foreach(header ${KORVANE_PUBLIC_HEADERS})
  get_filename_component(header_name ${header} NAME)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_alone/${header_name}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include <korvane/${header_name}>\n")
  list(APPEND header_units ${unit})
endforeach()
add_library(korvane_header_cxx OBJECT ${header_units})
target_include_directories(korvane_header_cxx PRIVATE ${PROJECT_SOURCE_DIR}/include
                                                      ${PROJECT_BINARY_DIR}/generated)
target_compile_options(korvane_header_cxx PRIVATE ${KORVANE_WARNINGS} -Werror)
add_dependencies(korvane_tests korvane_header_cxx)
