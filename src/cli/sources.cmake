# The command line; main.cpp alone stays out of the library.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/cli/cli.cpp)
