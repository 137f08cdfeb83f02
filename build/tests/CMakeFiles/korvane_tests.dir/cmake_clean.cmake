file(REMOVE_RECURSE
  "CMakeFiles/korvane_tests.dir/queries_test.cpp.o"
  "CMakeFiles/korvane_tests.dir/queries_test.cpp.o.d"
  "korvane_tests"
  "korvane_tests.pdb"
  "korvane_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/korvane_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
