// The codec state that every block coder works on: coder, model, LZ engine, analyzer table
// and filter scratch. The runs (one level up) create it, set it up for a direction and
// take it down again; nothing in it is reset between blocks, so coder, models and window
// run on across the whole file.
#pragma once

#include <cstdint>

#include "blocks/analyzer.h"
#include "blocks/delta.h"
#include "coder/range_coder.h"
#include "coder/symbol_model.h"
#include "lz/lz_engine.h"
#include "lz/packet_log.h"

namespace morvel {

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
};

}  // namespace morvel
