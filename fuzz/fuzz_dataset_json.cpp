// libFuzzer target: reading any text into a table either succeeds or throws an
// exception; a table that was read is written back and read again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "dataset/dataset_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  duna::TMemTable table;
  try {
    duna::datasetFromJson(text, table);
  } catch (const std::exception&) {
    return 0;
  }
  if (!table.active()) return 0;
  for (bool encoded : {true, false}) {
    std::string written;
    try {
      written = duna::datasetToJson(table, "", encoded);
    } catch (const std::exception&) {
      continue;  // a value that has no wire form (a date-time beyond the 64-bit range)
    }
    duna::TMemTable back;
    duna::datasetFromJson(written, back);  // what the writer wrote must read back
    if (back.rowCount() != table.rowCount() || back.fields().size() != table.fields().size()) __builtin_trap();
  }
  try {
    (void)duna::singleValueFromJson(text);
  } catch (const std::exception&) {
  }
  return 0;
}
