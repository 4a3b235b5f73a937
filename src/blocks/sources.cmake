# Pieces of the input and how each is coded: analysis, planning, the filters, the pipeline.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/blocks/analyzer.cpp
  src/blocks/block_codec.cpp
  src/blocks/block_dispatch.cpp
  src/blocks/block_planner.cpp
  src/blocks/delta.cpp
  src/blocks/delta_price.cpp
  src/blocks/encode_pipeline.cpp
  src/blocks/plan_search.cpp
  src/blocks/stored.cpp
  src/blocks/ultra_blocks.cpp
  src/blocks/x86_transform.cpp)
