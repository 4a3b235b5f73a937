# The two command lines; main.cpp and morvel_main.cpp alone stay out of the library.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/cli/cli.cpp
  src/cli/morvel_options.cpp
  src/cli/standard_streams.cpp)
