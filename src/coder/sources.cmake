# The range coder, its two streams, the symbol model and the prices taken from its probabilities.
# A new source file of this folder is added here.
list(APPEND MORVEL_SOURCES
  src/coder/price.cpp
  src/coder/range_coder.cpp
  src/coder/symbol_model.cpp)
