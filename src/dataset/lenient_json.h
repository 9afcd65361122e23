#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace duna::json {

// A JSON reader that also takes what dataset texts may hold: single-quoted strings,
// "=" or "=>" after a name, ";" as separator, trailing separators and empty array
// slots, "#", "//" and "/* */" comments, and bare words (true/false/null in any case,
// numbers, octal and hexadecimal numbers, otherwise strings).
enum class Kind { Null, Boolean, Number, String, Object, Array };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  // String: the unescaped text. Number: the number's decimal text (octal and
  // hexadecimal bare numbers converted). Boolean: "true" or "false". Null: "null".
  std::string text;
  bool boolean = false;
  bool bare = false;             // written without quotes
  std::vector<Member> members;   // Object: in written order; repeated names kept
  std::vector<Value> elements;   // Array: empty slots are not elements

  // First member of that name, without regard to case; nullptr when absent.
  const Value* find(std::string_view name) const;
};

struct Member {
  std::string name;
  Value value;
};

// The message reads "<reason> at character <pos> of <text> next to : <10 chars>".
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one value (normally an object or an array) from the whole text.
// Nesting deeper than kMaxDepth fails with a ParseError instead of exhausting the stack.
// Text after the first complete value is not read.
inline constexpr int kMaxDepth = 512;
Value parse(std::string_view text);

// Step-by-step reading of the same syntax, for a caller that walks a large text without
// building a tree for all of it. Failures are the ParseErrors that parse() gives.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  // The next significant character, not consumed; 0 at the end of the text.
  char peek();
  void enterObject();  // consumes "{"
  void enterArray();   // consumes "["
  // In the object entered last: reads the next member's name and the ":", "=" or "=>"
  // after it; the caller then reads the member's value. False, with the closing brace
  // consumed, when the object ends.
  bool nextMember(std::string& name);
  // In the array entered last: true when an element follows (the caller reads it),
  // false, with the closing bracket consumed, when the array ends.
  bool nextElement();
  // The same, counting in `emptySlots` the empty slots (separators with no element
  // between them) just before the element, for a caller that keeps positions.
  bool nextElement(size_t& emptySlots);
  // Reads the next value whole.
  void readValue(Value& out);
  // Reads the next value when it is neither an object nor an array (reusing `out`'s
  // storage); false, with nothing read, when it is one.
  bool readScalar(Value& out);
  size_t position() const { return pos_; }  // bytes read so far

 private:
  [[noreturn]] void fail(const char* reason, size_t at) const;
  void skipLine();
  void enter(char open, const char* reason);
  void readString(char quote, std::string& out);
  bool readHex4(size_t at, uint32_t& cp) const;
  std::string_view bareRun();
  void readBare(Value& out);
  void readObject(Value& out);
  void readArray(Value& out);

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<bool> afterValue_;  // per open container: a value was read last
  // Elements and members of the trees being built are gathered here first so that
  // each container is allocated once, at its final size.
  std::vector<Value> elementStack_;
  std::vector<Member> memberStack_;
};

}  // namespace duna::json
