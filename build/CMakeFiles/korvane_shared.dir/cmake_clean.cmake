file(REMOVE_RECURSE
  "libkorvane.pdb"
  "libkorvane.so"
  "libkorvane.so.0"
  "libkorvane.so.0.1.0"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/korvane_shared.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
