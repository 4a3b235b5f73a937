file(REMOVE_RECURSE
  "CMakeFiles/morvel_tests.dir/coder_test.cpp.o"
  "CMakeFiles/morvel_tests.dir/coder_test.cpp.o.d"
  "morvel_tests"
  "morvel_tests.pdb"
  "morvel_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/morvel_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
