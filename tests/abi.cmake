# The shared library's ABI against the baseline kept in abi/libkorvane.abi (abidiff, Debian's
# abigail-tools): a removed function, or a changed one -- its parameters, or the layout of a
# public struct it reaches -- fails; a function added since the baseline is listed only.
# Judged on a native x86-64 build with debug information and no sanitizer, the build the
# baseline was written from. `cmake --build BUILD --target korvane_abi_baseline` rewrites the
# baseline on purpose (see docs/library.md, "Versions"). abi.checker tries the check itself on
# baselines altered as each kind of break would alter them.
find_program(KORVANE_ABIDIFF abidiff)
find_program(KORVANE_ABIDW abidw)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _korvane_abi_type)
if(KORVANE_ABIDIFF AND KORVANE_ABIDW AND NOT CMAKE_CROSSCOMPILING AND NOT KORVANE_SANITIZE
   AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND _korvane_abi_type MATCHES "^(RELWITHDEBINFO|DEBUG)$")
  set(_korvane_abi_baseline ${PROJECT_SOURCE_DIR}/abi/libkorvane.abi)
  set(_korvane_abi_suppressions ${PROJECT_SOURCE_DIR}/abi/opaque.suppr)
  add_test(NAME abi.baseline
    COMMAND ${CMAKE_COMMAND} -DABIDIFF=${KORVANE_ABIDIFF} -DBASELINE=${_korvane_abi_baseline}
            -DSUPPRESSIONS=${_korvane_abi_suppressions} -DLIBRARY=$<TARGET_FILE:korvane_shared>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_abi.cmake)
  add_test(NAME abi.checker
    COMMAND ${CMAKE_COMMAND} -DABIDIFF=${KORVANE_ABIDIFF} -DBASELINE=${_korvane_abi_baseline}
            -DSUPPRESSIONS=${_korvane_abi_suppressions} -DLIBRARY=$<TARGET_FILE:korvane_shared>
            -DCHECK=${CMAKE_CURRENT_SOURCE_DIR}/abi/check_abi.cmake -DWORK=${CMAKE_CURRENT_BINARY_DIR}/abi_rows
            -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/checker_rows.cmake)
  # The public headers' folder makes the handles korvane.h only declares opaque in the baseline.
  add_custom_target(korvane_abi_baseline
    COMMAND ${KORVANE_ABIDW} --exported-interfaces-only --headers-dir ${PROJECT_SOURCE_DIR}/include/korvane
            --drop-private-types --no-corpus-path --no-show-locs --no-comp-dir-path --no-elf-needed
            --out-file ${_korvane_abi_baseline} $<TARGET_FILE:korvane_shared>
    DEPENDS korvane_shared
    COMMENT "Writing the ABI baseline ${_korvane_abi_baseline}"
    VERBATIM)
endif()
