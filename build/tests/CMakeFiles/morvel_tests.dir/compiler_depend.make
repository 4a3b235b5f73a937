# Empty compiler generated dependencies file for morvel_tests.
# This may be replaced when dependencies are built.
