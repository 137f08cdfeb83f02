# Checks by independent parts, each a script run with the system's Python 3 or Perl: the WSDL
# document read by zeep (Debian's python3-zeep), the agent against a central service written
# with stock SOAP::Lite and DIME::Tools, the service over https with a test CA (openssl, curl),
# the service's inspector page in headless Chromium (chromium, chromium-driver,
# python3-selenium), and clients generated from the WSDL by gSOAP (gsoap, libgsoap-dev) and
# by Axis 1.4 (libaxis-java, a headless JDK) calling all eighteen operations.
if(KORVANE_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  find_program(KORVANE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KORVANE_PYTHON3 python3)
  add_test(NAME tool.wsdl.zeep
    COMMAND ${KORVANE_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/python/wsdl_zeep.py
            $<TARGET_FILE:korvane> ${CMAKE_CURRENT_SOURCE_DIR}/golden --served)
  add_test(NAME tool.interop.soap_lite
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/interop/soap_lite_session.sh $<TARGET_FILE:korvane>)
  add_test(NAME tool.serve.https
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/interop/https_session.sh $<TARGET_FILE:korvane>)
  add_test(NAME tool.inspector.chromium
    COMMAND ${KORVANE_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/python/inspector_browser.py $<TARGET_FILE:korvane>)
  foreach(toolkit gsoap axis)
    add_test(NAME tool.interop.${toolkit}_client
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/interop/toolkit_session.sh ${toolkit} $<TARGET_FILE:korvane>)
  endforeach()
  set_tests_properties(tool.wsdl.zeep tool.interop.soap_lite tool.serve.https tool.inspector.chromium
    tool.interop.gsoap_client tool.interop.axis_client PROPERTIES TIMEOUT 300)
endif()
