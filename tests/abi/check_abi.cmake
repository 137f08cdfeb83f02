# check_abi.cmake - the built shared library against the ABI baseline: fails on any change to
# what the baseline holds (a function removed, a parameter or a public struct's layout
# changed); functions added since are listed, and pass.
# The opaque handles' insides are left out by SUPPRESSIONS (abi/opaque.suppr).
#   cmake -DABIDIFF=abidiff -DBASELINE=abi/libkorvane.abi -DSUPPRESSIONS=abi/opaque.suppr
#         -DLIBRARY=libkorvane.so -P this

set(options --exported-interfaces-only --no-show-locs --suppressions ${SUPPRESSIONS})
execute_process(COMMAND ${ABIDIFF} ${options} --no-added-syms ${BASELINE} ${LIBRARY}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidiff (exit ${rc}): ${LIBRARY} breaks the ABI of ${BASELINE}:\n${report}\n"
    "If the change is meant, it is a new major version with a new SONAME: raise the major in "
    "project() and korvane.h, then rewrite the baseline with "
    "`cmake --build <build> --target korvane_abi_baseline`.")
endif()
execute_process(COMMAND ${ABIDIFF} ${options} ${BASELINE} ${LIBRARY}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(STATUS "compatible with ${BASELINE}; added since (a minor version's worth; rewrite the "
    "baseline with the release, target korvane_abi_baseline):\n${report}")
else()
  message(STATUS "the ABI of ${LIBRARY} is the baseline's")
endif()
