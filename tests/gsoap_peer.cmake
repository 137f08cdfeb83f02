# gsoap_peer.cmake - an independent DIME reader for the attachment tests: a small gSOAP
# service made by soapcpp2 from gsoap_peer/peer.h. The test program learns its path through
# KORVANE_GSOAP_PEER; without gSOAP the peer tests skip themselves.
find_program(KORVANE_SOAPCPP2 soapcpp2)
pkg_check_modules(KORVANE_GSOAP IMPORTED_TARGET gsoap++)
if(KORVANE_SOAPCPP2 AND KORVANE_GSOAP_FOUND)
  set(peer_dir ${CMAKE_CURRENT_BINARY_DIR}/gsoap_peer)
  set(peer_generated ${peer_dir}/soapC.cpp ${peer_dir}/soapServer.cpp ${peer_dir}/soapH.h
                     ${peer_dir}/soapStub.h ${peer_dir}/peer.nsmap)
  find_path(KORVANE_GSOAP_IMPORT stlvector.h PATHS /usr/share/gsoap/import NO_DEFAULT_PATH)
  add_custom_command(
    OUTPUT ${peer_generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${peer_dir}
    COMMAND ${KORVANE_SOAPCPP2} -S -L -x -w -d ${peer_dir}
            $<$<BOOL:${KORVANE_GSOAP_IMPORT}>:-I${KORVANE_GSOAP_IMPORT}>
            ${CMAKE_CURRENT_SOURCE_DIR}/gsoap_peer/peer.h
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gsoap_peer/peer.h
    COMMENT "soapcpp2: the gSOAP DIME peer"
    VERBATIM)
  add_executable(korvane_gsoap_peer gsoap_peer/peer.cpp ${peer_dir}/soapC.cpp ${peer_dir}/soapServer.cpp)
  # Generated code is gSOAP's, not ours: its warnings are not ours to fix.
  set_source_files_properties(${peer_dir}/soapC.cpp ${peer_dir}/soapServer.cpp PROPERTIES COMPILE_OPTIONS -w)
  target_include_directories(korvane_gsoap_peer SYSTEM PRIVATE ${peer_dir})
  target_compile_options(korvane_gsoap_peer PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(korvane_gsoap_peer PRIVATE PkgConfig::KORVANE_GSOAP)
  add_dependencies(korvane_tests korvane_gsoap_peer)
  target_compile_definitions(korvane_tests PRIVATE
    KORVANE_GSOAP_PEER="$<TARGET_FILE:korvane_gsoap_peer>")
endif()
