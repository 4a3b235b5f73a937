// The codec state that every block coder works on: coder, model, LZ engine, analyzer table
// and filter scratch. The runs (one level up) create it, set it up for a direction and
// take it down again; nothing in it is reset between blocks, so coder, models and window
// run on across the whole file.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/analyzer.h"
#include "blocks/delta.h"
#include "coder/range_coder.h"
#include "coder/symbol_model.h"
#include "lz/lz_engine.h"
#include "lz/packet_log.h"
#include "lz/optimal_parser.h"

namespace morvel {

// The engine's level under the strongest mode, whose parser brings its own match finder:
// the engine's tables are then kept at their smallest.
constexpr uint32_t ULTRA_METHOD_LEVEL = 0;

struct CodecContext {
    bool isSetUp = false;
    uint8_t* rangeBuffer = nullptr;
    uint8_t* bitBuffer = nullptr;
    DualStreamCoder coder;
    SymbolModel model;
    LzEngine lz;
    Log2Table log2Table;
    DeltaScratch deltaScratch;
    Order1Table* order1Table = nullptr;  // behind model.order1Probs once created
    bool analysisEnabled = true;
    // Set while a compression pipeline decides on one thread and codes on another: blocks
    // are then recorded here instead of coded, and the pieces' classes may come precomputed.
    PacketLog* packetLog = nullptr;
    const uint8_t* pieceClasses = nullptr;
    // The strongest mode: blocks chosen by trial cost and the price-based parser
    // (setUpUltra turns it on after set-up). The scratch holds filtered copies of blocks.
    bool ultra = false;
    UltraParser ultraParser;
    std::vector<uint8_t> ultraScratch;
    std::vector<Probability> ultraTables;  // the planner's simulated order-1 tables
    // Set while a segment of an ultra run is parsed apart from the coding: every block coded
    // is recorded here too, for the run's coding thread.
    SegmentLog* ultraLog = nullptr;
};

}  // namespace morvel
