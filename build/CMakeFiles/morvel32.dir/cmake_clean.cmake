file(REMOVE_RECURSE
  "CMakeFiles/morvel32.dir/src/cli/main.cpp.o"
  "CMakeFiles/morvel32.dir/src/cli/main.cpp.o.d"
  "morvel32"
  "morvel32.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/morvel32.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
