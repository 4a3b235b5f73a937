# A whole compression or decompression over files, streams or memory, and what it prints.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/run/block_writer.cpp
  src/run/compress_run.cpp
  src/run/console.cpp
  src/run/decompress_run.cpp
  src/run/file_runs.cpp
  src/run/listing.cpp
  src/run/memory_codec.cpp
  src/run/morvel_files.cpp
  src/run/push_stream.cpp
  src/run/run_messages.cpp
  src/run/stream_start.cpp
  src/run/ultra_segments.cpp)
