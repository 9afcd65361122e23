/*
 * Converts file text to UTF-8 and back, choosing the encoding by the byte-order mark, and offers
 * small ASCII and line-break helpers. UTF-16 passes through code points in both directions, and
 * malformed input there becomes U+FFFD instead of an error. decodeText removes the mark and
 * encodeText puts it back, so a caller must carry the encoding from one to the other.
 */
#include "base/text_codec.h"

#include <cstdint>

namespace duna {
// The lead byte holds the top bits and each further byte six more: U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes outside A-Z must match exactly, so accented letters that differ in case are different.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

namespace {

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) -> char16_t {
    auto b0 = static_cast<uint8_t>(bytes[i]), b1 = static_cast<uint8_t>(bytes[i + 1]);
    return bigEndian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
  };
  // An odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Joins a surrogate pair: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        // Only the high surrogate is replaced; the unit after it is read by itself in the next
        // turn.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

// Decodes UTF-8 leniently: a malformed byte becomes U+FFFD.
std::u32string utf8ToCodePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a character,
    // such as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += 0xFFFD;
      // Moves on one byte only, so the byte that broke the sequence is still decoded: C3 41 gives
      // U+FFFD and "A".
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

std::string utf8ToUtf16(std::string_view s, bool bigEndian) {
  std::string out;
  auto put = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (bigEndian) { out += hi; out += lo; } else { out += lo; out += hi; }
  };
  for (char32_t cp : utf8ToCodePoints(s)) {
    if (cp >= 0x10000) {
      // The reverse of the joining above: U+1F600 leaves 0xF600, whose top bits 0x3D give D83D and
      // low ten bits 0x200 give DE00.
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

DecodedText decodeText(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return {TextEncoding::Utf8Bom, std::string(b.substr(3))};
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return {TextEncoding::Utf16LE, utf16ToUtf8(b.substr(2), false)};
  if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return {TextEncoding::Utf16BE, utf16ToUtf8(b.substr(2), true)};
  // Without a mark the bytes pass through unchanged and are not checked as UTF-8.
  return {TextEncoding::Ansi, std::string(b)};
}

// Empty text gives the bare mark, which ErrorLog::write uses to learn its length.
std::string encodeText(std::string_view utf8, TextEncoding e) {
  switch (e) {
    case TextEncoding::Utf8Bom: return "\xEF\xBB\xBF" + std::string(utf8);
    case TextEncoding::Utf16LE: return "\xFF\xFE" + utf8ToUtf16(utf8, false);
    case TextEncoding::Utf16BE: return "\xFE\xFF" + utf8ToUtf16(utf8, true);
    case TextEncoding::Ansi: break;
  }
  return std::string(utf8);
}

std::string normalizeLineBreaks(std::string_view t) {
  std::string out;
  out.reserve(t.size() + t.size() / 16);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\r') {
      out += "\r\n";
      // Takes the LF together with its CR; otherwise CR LF would come out as two breaks. Text
      // already in CR LF is unchanged.
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace duna
