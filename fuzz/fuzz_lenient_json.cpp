// libFuzzer target: the lenient JSON parser must either return a value or throw
// ParseError, for any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dataset/lenient_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto v = duna::json::parse(text);
    (void)v.find("fields");
  } catch (const duna::json::ParseError&) {
  }
  return 0;
}
