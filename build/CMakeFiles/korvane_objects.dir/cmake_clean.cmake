file(REMOVE_RECURSE
  "CMakeFiles/korvane_objects.dir/src/agent/agent.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/agent/agent.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/agent/code_page.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/agent/code_page.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/agent/device_key.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/agent/device_key.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/agent/diagnostic_log.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/agent/diagnostic_log.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/component/about_box.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/component/about_box.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/operations/descriptors.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/operations/descriptors.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/operations/rules.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/operations/rules.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/soap/dime.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/soap/dime.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/soap/http_transport.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/soap/http_transport.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/soap/reply_reader.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/soap/reply_reader.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/soap/rpc_call.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/soap/rpc_call.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/soap/status_messages.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/soap/status_messages.cpp.o.d"
  "CMakeFiles/korvane_objects.dir/src/soap/xml_writer.cpp.o"
  "CMakeFiles/korvane_objects.dir/src/soap/xml_writer.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/korvane_objects.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
