# The public library calls, C++ and C.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/api/api.cpp
  src/api/api_c.cpp
  src/api/contexts.cpp)
