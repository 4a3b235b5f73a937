add_test([=[Coder.Placeholder]=]  /work/main/build/tests/morvel_tests [==[--gtest_filter=Coder.Placeholder]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Coder.Placeholder]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/tests SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
set(  morvel_tests_TESTS Coder.Placeholder)
