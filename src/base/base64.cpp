/*
 * Converts bytes to Base64 text and back. Encoding sizes the string first and then fills it in
 * place, while decoding gathers 6 bits per character through a reverse table built at compile
 * time.
 */
#include "base/base64.h"

#include <array>
#include <stdexcept>

namespace duna {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out(base64Size(in.size()), '\0');
  base64EncodeTo(out.data(), in);
  return out;
}

// The caller provides the room, base64Size(in.size()) characters; no terminator is written, and
// the end of the output is returned.
char* base64EncodeTo(char* out, std::string_view in) {
  size_t o = 0, i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One or two bytes remain: "M" (0x4D) gives "TQ==", two bytes give three characters and one '='.
  if (i < in.size()) {
    unsigned v = byte(i) << 16;
    if (i + 1 < in.size()) v |= byte(i + 1) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out + o;
}

std::string base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : in) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = kTable[static_cast<unsigned char>(c)];
    // Once a '=' has been seen, only more '=' or whitespace may follow.
    if (v < 0 || padding) throw std::invalid_argument("Invalid Base64 text");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits are dropped and padding isn't required, so "TQ" also decodes to "M".
  return out;
}

}  // namespace duna
