# Below every other layer: byte sources and sinks, the held chunks of a stream read straight through.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/common/byte_io.cpp
  src/common/chunk_hold.cpp)
