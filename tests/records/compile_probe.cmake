# compile_probe.cmake - compiles one case of record_probe.cpp and expects it to compile
# (EXPECT=ok) or to fail with a diagnostic matching ERROR.
#   cmake -DCXX=g++ -DINCLUDE=... -DGENERATED=... -DSOURCE=record_probe.cpp -DCASE=1
#         -DEXPECT=fail "-DERROR=designator order" -P this
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I${INCLUDE} -I${GENERATED}
          -DKORVANE_PROBE=${CASE} ${SOURCE}
  RESULT_VARIABLE failed ERROR_VARIABLE diagnostics OUTPUT_QUIET)
if(EXPECT STREQUAL "ok")
  if(failed)
    message(FATAL_ERROR "case ${CASE} should compile:\n${diagnostics}")
  endif()
elseif(NOT failed)
  message(FATAL_ERROR "case ${CASE} compiled, but must not")
elseif(NOT diagnostics MATCHES "${ERROR}")
  message(FATAL_ERROR "case ${CASE} failed, but not with \"${ERROR}\":\n${diagnostics}")
endif()
