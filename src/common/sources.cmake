# Below every other layer: byte sources and sinks.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/common/byte_io.cpp)
