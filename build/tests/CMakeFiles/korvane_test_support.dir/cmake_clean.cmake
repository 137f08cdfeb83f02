file(REMOVE_RECURSE
  "CMakeFiles/korvane_test_support.dir/support/test_service.cpp.o"
  "CMakeFiles/korvane_test_support.dir/support/test_service.cpp.o.d"
  "libkorvane_test_support.a"
  "libkorvane_test_support.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/korvane_test_support.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
