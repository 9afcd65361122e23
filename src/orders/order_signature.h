#pragma once
#include <string>
#include <vector>

#include "dataset/mem_table.h"

namespace duna::orders {

// The fingerprint of one order as the handheld sent it: its row of the orders table
// (every column, the handheld's CODIGO included) and its rows of the items table
// (every column), as 64 hexadecimal digits of SHA-256.
//
// It is taken from the decoded values, not from the text that carried them: the order
// of the columns, of the items and the way a number was written do not change it
// (5, 5.0 and a decimal 5 are one value; a text is compared byte for byte, blanks
// included). Any value changed, a column added or removed, or an item added, removed
// or changed gives another fingerprint.
std::string orderSignature(const TMemTable& orders, size_t orderRow, const TMemTable& items,
                           const std::vector<size_t>& itemRows);

}  // namespace duna::orders
