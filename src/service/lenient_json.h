#pragma once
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
inline constexpr int kMaxDepth = 512;
Value parse(std::string_view text);

}  // namespace duna::json
