# The compressed file around the coder: header, chunks (and those held while a stream is read
# straight through), the optional checksum.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/container/checksum.cpp
  src/container/chunk_hold.cpp
  src/container/container.cpp
  src/container/trailer.cpp)
