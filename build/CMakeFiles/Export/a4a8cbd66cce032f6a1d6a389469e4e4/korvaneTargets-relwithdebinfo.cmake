#----------------------------------------------------------------
# Generated CMake target import file for configuration "RelWithDebInfo".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "korvane::korvane_static" for configuration "RelWithDebInfo"
set_property(TARGET korvane::korvane_static APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(korvane::korvane_static PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELWITHDEBINFO "CXX"
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/libkorvane.a"
  )

list(APPEND _cmake_import_check_targets korvane::korvane_static )
list(APPEND _cmake_import_check_files_for_korvane::korvane_static "${_IMPORT_PREFIX}/lib/libkorvane.a" )

# Import target "korvane::korvane_shared" for configuration "RelWithDebInfo"
set_property(TARGET korvane::korvane_shared APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(korvane::korvane_shared PROPERTIES
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/libkorvane.so.0.1.0"
  IMPORTED_SONAME_RELWITHDEBINFO "libkorvane.so.0"
  )

list(APPEND _cmake_import_check_targets korvane::korvane_shared )
list(APPEND _cmake_import_check_files_for_korvane::korvane_shared "${_IMPORT_PREFIX}/lib/libkorvane.so.0.1.0" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
