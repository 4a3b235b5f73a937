# LZ77: the match finders, the greedy and the price-based parsers, the decoder.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/lz/lz_decoder.cpp
  src/lz/lz_engine.cpp
  src/lz/match_parser.cpp
  src/lz/redundancy.cpp
  src/lz/ultra_parser.cpp)
