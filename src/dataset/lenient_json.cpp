/*
 * Reads a tolerant form of JSON in one forward pass over a borrowed text. parse() makes a Reader
 * and asks it for one value; readValue picks the object, array or scalar route by the character
 * peek() shows, and the first two recurse through nextMember or nextElement. All routes share the
 * byte offset pos_ and afterValue_, a stack with one flag per open container, so each enterObject
 * or enterArray must be followed by next calls until one returns false. Errors go through fail(),
 * which throws and leaves the reader where it stopped.
 */
#include "dataset/lenient_json.h"

#include "base/text_codec.h"

#include <cstdint>
#include <cstring>


namespace duna::json {

// A linear scan in written order, so the earliest of several names that differ in case wins. The
// pointer leads into `members` and dangles once that vector changes.
const Value* Value::find(std::string_view name) const {
  for (const auto& m : members)
    if (equalsNoCase(m.name, name)) return &m.value;
  return nullptr;
}

namespace {

constexpr const char* kObjectBegin = "A TJSONObject must begin with \"{\"";
constexpr const char* kObjectEnd = "A TJSONObject must end with \"}\"";
constexpr const char* kExpectedColon = "Expected a \":\" after a key";
constexpr const char* kExpectedCommaBrace = "Expected a \",\" or \"}\"";
constexpr const char* kArrayBegin = "A TJSONArray must start with \"[\"";
constexpr const char* kExpectedCommaBracket = "Expected a \",\" or \"]\"";
constexpr const char* kUnterminatedString = "Unterminated string";
constexpr const char* kMissingValue = "Missing value.";
constexpr const char* kUnclosedComment = "Unclosed comment.";
constexpr const char* kTooDeep = "Nesting too deep";

// Characters that end a bare word (besides control characters).
constexpr bool isBareStop(unsigned char c) {
  // A space is not in the set, so `New York` is one bare word. Taking the character as unsigned
  // keeps UTF-8 bytes from 0x80 up out of the control range.
  return c < ' ' || c == ',' || c == ':' || c == ']' || c == '}' || c == '/' || c == '\\' || c == '"' ||
         c == '[' || c == '{' || c == ';' || c == '=' || c == '#';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number: sign, digits with an optional point, optional exponent.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // At least one digit on either side of the point is enough: `5.` and `.5` pass, a lone `.` or
  // `-` does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// Octal (leading 0) and hexadecimal (0x) bare integers; false when the text is neither
// or does not fit in 64 bits.
bool radixNumber(std::string_view s, std::string& out) {
  // The sign is taken off first and put back on the result, so `-010` gives "-8" and `0x1F` gives
  // "31". `out` is written only on success.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0' && isDigit(s[1])) {
    base = 8;
    s.remove_prefix(1);
  } else {
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // Tested before the multiplication, because v * base + d would otherwise wrap around
    // unnoticed.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base) return false;
    v = v * base + static_cast<unsigned>(d);
  }
  // A negative zero such as `-0x0` is written as plain "0".
  out = negative && v != 0 ? "-" + std::to_string(v) : std::to_string(v);
  return true;
}

}  // namespace

// The position is counted in characters from 1 (the offending one); the excerpt is the
// ten characters from there.
void Reader::fail(const char* reason, size_t at) const {
  if (at > s_.size()) at = s_.size();
  auto isLead = [](unsigned char c) { return (c & 0xC0) != 0x80; };
  size_t chars = 0;
  for (size_t i = 0; i < at; ++i)
    if (isLead(static_cast<unsigned char>(s_[i]))) ++chars;
  // At the end of the text there is no offending character, so the last one is named instead: `[1`
  // fails with at = 2 and reports position 2, next to "1". An empty text gives position 0.
  size_t position = at < s_.size() ? chars + 1 : chars;
  size_t from = at < s_.size() ? at : (at == 0 ? 0 : at - 1);
  while (from > 0 && !isLead(static_cast<unsigned char>(s_[from]))) --from;
  size_t end = from, taken = 0;
  while (end < s_.size() && taken < 10) {
    // Steps over a lead byte and then its continuation bytes, so the excerpt does not cut a UTF-8
    // character in two.
    ++end;
    while (end < s_.size() && !isLead(static_cast<unsigned char>(s_[end]))) ++end;
    ++taken;
  }
  std::string msg;
  msg.reserve(std::strlen(reason) + s_.size() + 64);
  msg += reason;
  msg += " at character ";
  msg += std::to_string(position);
  msg += " of ";
  msg += s_;
  msg += " next to : ";
  msg += s_.substr(from, end - from);
  throw ParseError(msg);
}

// Skips blanks, control characters and comments.
char Reader::peek() {
  for (;;) {
    while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) <= ' ') ++pos_;
    // 0 is unambiguous as the end mark, since a zero byte inside the text was already skipped as a
    // blank.
    if (pos_ >= s_.size()) return 0;
    char c = s_[pos_];
    if (c == '#') {
      skipLine();
    } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
      skipLine();
    } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
      size_t close = s_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) fail(kUnclosedComment, s_.size());
      pos_ = close + 2;
    } else {
      return c;
    }
  }
}

void Reader::skipLine() {
  while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
}

void Reader::enter(char open, const char* reason) {
  if (peek() != open) fail(reason, pos_);
  // The size of afterValue_ is the current depth, so this one test also bounds the recursion of
  // readObject and readArray. It runs before pos_ moves, which lets the error point at the
  // bracket.
  if (afterValue_.size() >= static_cast<size_t>(kMaxDepth)) fail(kTooDeep, pos_);
  ++pos_;
  afterValue_.push_back(false);
}
void Reader::enterObject() { enter('{', kObjectBegin); }
void Reader::enterArray() { enter('[', kArrayBegin); }

// Relies on enterObject having pushed a flag, since back() on an empty stack is undefined. One
// separator is taken after a value, so `{a:1,}` ends normally while `{a:1,,b:2}` fails with
// "Missing value."
bool Reader::nextMember(std::string& name) {
  char c = peek();
  if (afterValue_.back()) {
    if (c == ',' || c == ';') {
      ++pos_;
      c = peek();
    } else if (c != '}') {
      fail(kExpectedCommaBrace, pos_);
    }
  }
  // Reached when the text ends right after the opening brace or a separator. If it ends after a
  // value, the check above has already failed with the "," or "}" message.
  if (c == 0) fail(kObjectEnd, s_.size());
  if (c == '}') {
    ++pos_;
    afterValue_.pop_back();
    return false;
  }
  if (c == '"' || c == '\'') {
    ++pos_;
    readString(c, name);
  } else {
    size_t start = pos_;
    std::string_view w = bareRun();
    if (w.empty()) fail(kMissingValue, start);
    name.assign(w);
  }
  c = peek();
  if (c == '=') {
    ++pos_;
    // The ">" must follow the "=" directly; with a blank between them it would be read as part of
    // the value.
    if (pos_ < s_.size() && s_[pos_] == '>') ++pos_;
  } else if (c == ':') {
    ++pos_;
  } else {
    fail(kExpectedColon, pos_);
  }
  // Set before the caller has read the value. A nested container pushes and pops its own flag, so
  // this one is on top again when the next call comes.
  afterValue_.back() = true;
  return true;
}

bool Reader::nextElement() {
  size_t emptySlots = 0;
  return nextElement(emptySlots);
}

// The first separator after an element merely ends it; further ones count as empty slots. `[1,,2]`
// reports 1 before the 2, `[,1]` reports 1 before the 1, and `[1,]` ends with 0.
bool Reader::nextElement(size_t& emptySlots) {
  emptySlots = 0;
  char c = peek();
  if (afterValue_.back()) {
    if (c == ',' || c == ';') {
      ++pos_;
      c = peek();
    } else if (c != ']') {
      fail(kExpectedCommaBracket, pos_);
    }
  }
  while (c == ',' || c == ';') {  // empty slots are no elements
    ++pos_;
    ++emptySlots;
    c = peek();
  }
  if (c == ']') {
    ++pos_;
    afterValue_.pop_back();
    return false;
  }
  // The end of the text also arrives here and returns true; reading the element then fails with
  // "Missing value."
  afterValue_.back() = true;
  return true;
}

void Reader::readValue(Value& out) {
  char c = peek();
  if (c == '{') readObject(out);
  else if (c == '[') readArray(out);
  else readScalar(out);
}

bool Reader::readScalar(Value& out) {
  char c = peek();
  if (c == '{' || c == '[') return false;
  // `out` may hold an earlier scalar, so both flags are reset before the kind is decided.
  out.boolean = false;
  out.bare = false;
  if (c == '"' || c == '\'') {
    out.kind = Kind::String;
    ++pos_;
    readString(c, out.text);
  } else {
    readBare(out);
  }
  return true;
}

// Starts just behind the opening quote and leaves pos_ just behind the closing one. Text without
// escapes is copied in one piece; otherwise the part read so far is kept and the second loop goes
// on byte by byte.
void Reader::readString(char quote, std::string& out) {
  size_t start = pos_;
  // Fast path: no escapes before the closing quote.
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == quote) {
      out.assign(s_.data() + start, pos_ - start);
      ++pos_;
      return;
    }
    if (c == '\\' || c == '\n' || c == '\r') break;
    ++pos_;
  }
  out.assign(s_.data() + start, pos_ - start);
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    // A raw line break ends the string with an error at that spot, so a forgotten quote does not
    // swallow the lines after it.
    if (c == '\n' || c == '\r') fail(kUnterminatedString, pos_);
    ++pos_;
    if (c == quote) return;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= s_.size()) break;
    char e = s_[pos_++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        uint32_t cp;
        if (!readHex4(pos_, cp)) {
          out += 'u';  // not an escape after all: keep the letter
          break;
        }
        pos_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && readHex4(pos_ + 2, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        if (e == '\n' || e == '\r') fail(kUnterminatedString, pos_ - 1);
        out += e;  // \" \' \\ \/ and any other character stand for themselves
    }
  }
  fail(kUnterminatedString, s_.size());
}

// Moves nothing: the caller advances pos_ after success. On false `cp` may hold a partial value
// and must not be used.
bool Reader::readHex4(size_t at, uint32_t& cp) const {
  if (at + 4 > s_.size()) return false;
  cp = 0;
  for (size_t i = 0; i < 4; ++i) {
    int d = hexDigit(s_[at + i]);
    if (d < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// An unquoted run up to a stop character, trimmed of blanks.
std::string_view Reader::bareRun() {
  // Leading blanks are already gone, as the callers run peek() first. The result is a view into
  // the text, empty when pos_ stands on a stop character or at the end.
  size_t start = pos_;
  while (pos_ < s_.size() && !isBareStop(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  std::string_view w = s_.substr(start, pos_ - start);
  while (!w.empty() && w.back() == ' ') w.remove_suffix(1);
  return w;
}

void Reader::readBare(Value& out) {
  size_t start = pos_;
  std::string_view w = bareRun();
  if (w.empty()) fail(kMissingValue, start);
  out.bare = true;
  if (equalsNoCase(w, "true") || equalsNoCase(w, "false")) {
    out.kind = Kind::Boolean;
    // The word is one of the two here, so its length tells them apart.
    out.boolean = w.size() == 4;
    out.text = out.boolean ? "true" : "false";
    return;
  }
  if (equalsNoCase(w, "null")) {
    out.kind = Kind::Null;
    out.text = "null";
    return;
  }
  char f = w.front();
  if (isDigit(f) || f == '-' || f == '+' || f == '.') {
    std::string_view unsigned_ = f == '-' || f == '+' ? w.substr(1) : w;
    // Hexadecimal is tested before octal because `0x1E` contains an "E" that would otherwise look
    // like an exponent. `0.5` and `0e1` have a decimal mark and go on to the decimal test; `017`
    // becomes "15", while `089` stays a string.
    bool hex = unsigned_.size() > 1 && unsigned_[0] == '0' && (unsigned_[1] == 'x' || unsigned_[1] == 'X');
    bool octal = !hex && unsigned_.size() > 1 && unsigned_[0] == '0' &&
                 unsigned_.find_first_of(".eE") == std::string_view::npos;
    if (hex || octal) {
      // A leading 0 without a decimal mark means octal, 0x hexadecimal; a run
      // that is not a valid number of its base stays a string.
      if (radixNumber(w, out.text)) {
        out.kind = Kind::Number;
        return;
      }
    } else if (isDecimalNumber(w)) {
      out.kind = Kind::Number;
      if (f == '+') w.remove_prefix(1);
      out.text.assign(w);
      return;
    }
  }
  out.kind = Kind::String;
  out.text.assign(w);
}

template <class T>
static void moveTail(std::vector<T>& stack, size_t base, std::vector<T>& into) {
  into.reserve(stack.size() - base);
  for (size_t i = base; i < stack.size(); ++i) into.push_back(std::move(stack[i]));
  stack.resize(base);
}

void Reader::readObject(Value& out) {
  enterObject();
  out.kind = Kind::Object;
  // An index rather than a pointer, since nested containers may make the stack reallocate. In
  // `{x:0,a:{b:1}}` the inner object starts at base 1, takes `b` and shrinks the stack to 1 before
  // `a` is pushed.
  const size_t base = memberStack_.size();
  Member m;
  while (nextMember(m.name)) {
    readValue(m.value);
    memberStack_.push_back(std::move(m));
    // The moved-from member has unspecified contents, and readObject and readArray do not reset
    // the flags, so each member starts from a fresh one.
    m = Member();
  }
  moveTail(memberStack_, base, out.members);
}

void Reader::readArray(Value& out) {
  enterArray();
  out.kind = Kind::Array;
  const size_t base = elementStack_.size();
  while (nextElement()) {
    Value v;
    readValue(v);
    elementStack_.push_back(std::move(v));
  }
  moveTail(elementStack_, base, out.elements);
}

Value parse(std::string_view text) {
  // The reader holds only a view, so `text` must stay alive during the call. The returned tree
  // owns its strings.
  Reader reader(text);
  Value v;
  reader.readValue(v);
  return v;
}

}  // namespace duna::json
