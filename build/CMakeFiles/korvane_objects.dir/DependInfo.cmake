
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/src/agent/agent.cpp" "CMakeFiles/korvane_objects.dir/src/agent/agent.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/agent/agent.cpp.o.d"
  "/work/main/src/agent/code_page.cpp" "CMakeFiles/korvane_objects.dir/src/agent/code_page.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/agent/code_page.cpp.o.d"
  "/work/main/src/agent/device_key.cpp" "CMakeFiles/korvane_objects.dir/src/agent/device_key.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/agent/device_key.cpp.o.d"
  "/work/main/src/agent/diagnostic_log.cpp" "CMakeFiles/korvane_objects.dir/src/agent/diagnostic_log.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/agent/diagnostic_log.cpp.o.d"
  "/work/main/src/component/about_box.cpp" "CMakeFiles/korvane_objects.dir/src/component/about_box.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/component/about_box.cpp.o.d"
  "/work/main/src/operations/descriptors.cpp" "CMakeFiles/korvane_objects.dir/src/operations/descriptors.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/operations/descriptors.cpp.o.d"
  "/work/main/src/operations/rules.cpp" "CMakeFiles/korvane_objects.dir/src/operations/rules.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/operations/rules.cpp.o.d"
  "/work/main/src/soap/dime.cpp" "CMakeFiles/korvane_objects.dir/src/soap/dime.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/soap/dime.cpp.o.d"
  "/work/main/src/soap/http_transport.cpp" "CMakeFiles/korvane_objects.dir/src/soap/http_transport.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/soap/http_transport.cpp.o.d"
  "/work/main/src/soap/reply_reader.cpp" "CMakeFiles/korvane_objects.dir/src/soap/reply_reader.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/soap/reply_reader.cpp.o.d"
  "/work/main/src/soap/rpc_call.cpp" "CMakeFiles/korvane_objects.dir/src/soap/rpc_call.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/soap/rpc_call.cpp.o.d"
  "/work/main/src/soap/status_messages.cpp" "CMakeFiles/korvane_objects.dir/src/soap/status_messages.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/soap/status_messages.cpp.o.d"
  "/work/main/src/soap/xml_writer.cpp" "CMakeFiles/korvane_objects.dir/src/soap/xml_writer.cpp.o" "gcc" "CMakeFiles/korvane_objects.dir/src/soap/xml_writer.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
