# A whole compression or decompression over files, streams or memory, and what it prints.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/run/codec_context.cpp
  src/run/codec_run.cpp
  src/run/console.cpp
  src/run/file_ops.cpp
  src/run/listing.cpp
  src/run/memory_codec.cpp
  src/run/push_stream.cpp
  src/run/runs.cpp
  src/run/ultra_segments.cpp)
