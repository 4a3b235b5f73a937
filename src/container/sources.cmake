# The compressed file around the coder: header, chunks, the optional checksum.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/container/checksum.cpp
  src/container/container.cpp
  src/container/trailer.cpp)
