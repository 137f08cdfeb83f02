file(REMOVE_RECURSE
  "libkorvane.a"
  "libkorvane.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/korvane_static.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
