
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/src/blocks/analyzer.cpp" "CMakeFiles/morvel.dir/src/blocks/analyzer.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/blocks/analyzer.cpp.o.d"
  "/work/main/src/blocks/delta.cpp" "CMakeFiles/morvel.dir/src/blocks/delta.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/blocks/delta.cpp.o.d"
  "/work/main/src/blocks/segmenter.cpp" "CMakeFiles/morvel.dir/src/blocks/segmenter.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/blocks/segmenter.cpp.o.d"
  "/work/main/src/blocks/stored.cpp" "CMakeFiles/morvel.dir/src/blocks/stored.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/blocks/stored.cpp.o.d"
  "/work/main/src/blocks/x86_transform.cpp" "CMakeFiles/morvel.dir/src/blocks/x86_transform.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/blocks/x86_transform.cpp.o.d"
  "/work/main/src/cli/cli.cpp" "CMakeFiles/morvel.dir/src/cli/cli.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/cli/cli.cpp.o.d"
  "/work/main/src/coder/range_coder.cpp" "CMakeFiles/morvel.dir/src/coder/range_coder.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/coder/range_coder.cpp.o.d"
  "/work/main/src/coder/symbol_model.cpp" "CMakeFiles/morvel.dir/src/coder/symbol_model.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/coder/symbol_model.cpp.o.d"
  "/work/main/src/container/container.cpp" "CMakeFiles/morvel.dir/src/container/container.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/container/container.cpp.o.d"
  "/work/main/src/lz/lz_decoder.cpp" "CMakeFiles/morvel.dir/src/lz/lz_decoder.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/lz/lz_decoder.cpp.o.d"
  "/work/main/src/lz/lz_engine.cpp" "CMakeFiles/morvel.dir/src/lz/lz_engine.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/lz/lz_engine.cpp.o.d"
  "/work/main/src/lz/match_parser.cpp" "CMakeFiles/morvel.dir/src/lz/match_parser.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/lz/match_parser.cpp.o.d"
  "/work/main/src/lz/redundancy.cpp" "CMakeFiles/morvel.dir/src/lz/redundancy.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/lz/redundancy.cpp.o.d"
  "/work/main/src/run/codec_context.cpp" "CMakeFiles/morvel.dir/src/run/codec_context.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/run/codec_context.cpp.o.d"
  "/work/main/src/run/console.cpp" "CMakeFiles/morvel.dir/src/run/console.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/run/console.cpp.o.d"
  "/work/main/src/run/memory_codec.cpp" "CMakeFiles/morvel.dir/src/run/memory_codec.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/run/memory_codec.cpp.o.d"
  "/work/main/src/run/runs.cpp" "CMakeFiles/morvel.dir/src/run/runs.cpp.o" "gcc" "CMakeFiles/morvel.dir/src/run/runs.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
