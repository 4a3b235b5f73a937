/*
 * Defines the shared price table.
 */
#include "coder/price.h"

namespace morvel {

// constexpr forces the table's loops to run during compilation, not at start-up.
constexpr PriceTable PRICE_TABLE_VALUE;
const PriceTable PRICE_TABLE = PRICE_TABLE_VALUE;

}  // namespace morvel
