/*
 * Turns an HTTP request into a GatheredRequest: a parameter list, the service's controls, and the
 * context and event named by the path. gatherRequest reads the query string, then the headers,
 * then the body. That order matters: a form body clears the list and refills it, and readOtherBody
 * looks up flags that the query or headers supplied. Controls found in headers and multipart
 * fields go to RequestControls instead of the list, and two flags are looked up in the list once
 * more at the end.
 */
#include "service/request_params.h"

#include <array>
#include <stdexcept>
#include <tuple>

#include "base/base64.h"
#include "service/param_json.h"
#include "base/url_coding.h"

namespace duna {
namespace {

// Names are lower-cased before they are compared with these, so the entries must be lower case.
// Each one has its branch in applyControl.
constexpr std::array<std::string_view, 8> kControlNames = {
    "dwwelcomemessage", "dwaccesstag", "datacompression", "dwencodestrings",
    "dwusecript", "dwassyncexec", "dwconnectiondefs", "dwservereventname"};

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A name need only contain a control's name: "x-dwaccesstag" gives "dwaccesstag". With two matches
// the earlier entry of the array wins. The view returned points into the array, not into
// lowerName.
std::optional<std::string_view> controlIn(std::string_view lowerName) {
  for (auto c : kControlNames)
    if (lowerName.find(c) != std::string_view::npos) return c;
  return std::nullopt;
}

// A value from a plain source: held as the Base64 of the text, so it reads back as
// exactly the text received.
Param plainParam(std::string name, std::string_view text, Direction dir) {
  Param p;
  p.name = std::move(name);
  p.direction = dir;
  p.setAsString(text);
  return p;
}

// A plain value that holds a parameter JSON object is read as that object, which
// then names the parameter.
Param valueParam(std::string name, std::string_view text, Direction dir) {
  if (text.find(kParamObjectMarker) != std::string_view::npos) {
    Param p;
    p.name = std::move(name);
    p.direction = dir;
    // The object's direction replaces the one set above, and so does its name when it has five
    // members. The caller's values remain when the text does not begin as JSON.
    readParamJson(text, p);
    return p;
  }
  return plainParam(std::move(name), text, dir);
}

// A control's text: a parameter JSON object gives its value, anything else is taken
// as it stands.
std::string controlText(std::string_view raw) {
  auto t = trim(raw);
  if (!t.empty() && t.front() == '{') {
    Param p;
    readParamJson(t, p);
    return p.asString();
  }
  return std::string(t);
}

// The decoder's exception serves as the test: text it rejects is returned unchanged.
std::string base64OrPlain(const std::string& text) {
  try {
    return base64Decode(text);
  } catch (const std::invalid_argument&) {
    return text;
  }
}

bool isTrue(std::string_view s) { return equalsNoCase(trim(s), "true"); }

// Each call overwrites the control, so the last source wins: a header replaces what a GET query
// gave, and a multipart field replaces both.
void applyControl(RequestControls& c, std::string_view name, std::string_view raw) {
  std::string v = controlText(raw);
  if (name == "dwwelcomemessage") c.welcomeMessage = base64OrPlain(v);
  else if (name == "dwaccesstag") c.accessTag = base64OrPlain(v);
  else if (name == "datacompression") c.dataCompression = isTrue(v);
  else if (name == "dwencodestrings") c.encodeStrings = isTrue(v);
  else if (name == "dwusecript") c.useCript = isTrue(v);
  else if (name == "dwassyncexec") c.asyncExec = isTrue(v);
  else if (name == "dwconnectiondefs") c.connectionDefs = v;
  else if (name == "dwservereventname") {
    // Everything up to the first dot goes: "a.b.c" gives "b.c", and a name without a dot is kept
    // whole.
    auto dot = v.find('.');
    c.serverEventName = dot == std::string::npos ? v : v.substr(dot + 1);
  }
}

template <typename F>
void splitEach(std::string_view text, char sep, F&& f) {
  size_t start = 0;
  // The "<=" lets a final empty piece through: "a&" gives "a" and "", and an empty text gives one
  // empty piece. After the last piece start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

void addQueryPieces(ParamList& list, std::string_view query) {
  splitEach(query, '&', [&](std::string_view raw) {
    if (raw.empty()) return;
    // Decoding comes after the split at "&", so a %26 inside a value does not cut it in two. The
    // first "=" then ends the name: "a=b=c" is the name "a" with the value "b=c".
    std::string piece = percentDecode(raw, true);
    if (piece.find("dwmark:") != std::string::npos) return;
    auto eq = piece.find('=');
    if (eq == std::string::npos) return;
    list.add(valueParam(piece.substr(0, eq), trim(std::string_view(piece).substr(eq + 1)), Direction::odIN));
  });
}

// Form bodies: the list is rebuilt from the query string and the body; "+" stays a plus.
void rebuildFromForm(ParamList& list, std::string_view query, std::string_view body) {
  // This also drops the parameters made from headers. Controls already applied to RequestControls
  // are not affected.
  list.clear();
  std::string all(query);
  // Without the joining "&", a query "a=1" and a body "b=2" would read as a single parameter "a"
  // with the value "1b=2".
  if (!all.empty() && !body.empty()) all += "&";
  all += body;
  splitEach(all, '&', [&](std::string_view raw) {
    if (trim(raw).empty()) return;
    std::string piece = percentDecode(raw, false);
    auto eq = piece.find('=');
    if (eq == std::string::npos) {
      list.add(plainParam("undefined", piece, Direction::odINOUT));
      return;
    }
    list.add(plainParam(piece.substr(0, eq), std::string_view(piece).substr(eq + 1), Direction::odINOUT));
  });
}

struct Part {
  std::string name, fileName, contentType, transferEncoding;
  // Kept apart from fileName because a part with an empty filename is still treated as a file.
  bool hasFileName = false;
  std::string content;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Quoted-printable (RFC 2045): "=XX" is a byte, "=" at the end of a line is a soft line
// break; blanks at the end of a line were added in transport and go. Anything else,
// including an "=" that starts neither, is kept as it is.
std::string decodeQuotedPrintable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      // Blanks between "=" and the line's end are skipped, since transport may have added them.
      size_t j = i + 1;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
      if (j < in.size() && (in[j] == '\n' || (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n'))) {
        // i is left on the LF, so the loop's own step goes past the whole break: "ab=\r\ncd" gives
        // "abcd".
        i = in[j] == '\r' ? j + 1 : j;  // soft line break
        continue;
      }
      if (j == in.size()) break;  // a soft break at the very end
      // Both digits must be present: "=41" gives "A", while "=4" at the end of the text is kept as
      // it is.
      if (i + 2 < in.size() && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
        out += static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
        i += 2;
        continue;
      }
    } else if (c == ' ' || c == '\t') {
      size_t j = i;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
      if (j == in.size() || in[j] == '\r' || in[j] == '\n') {
        // The loop's step then lands on the line break, which is kept. Blanks inside a line fail
        // the test above and are copied one by one.
        i = j - 1;  // trailing blanks of a line
        continue;
      }
    }
    out += c;
  }
  return out;
}

// A part's content as its sender wrote it before the transfer encoding.
void decodeTransferEncoding(Part& p) {
  const std::string encoding = toLower(p.transferEncoding);
  if (encoding == "base64") {
    try {
      p.content = base64Decode(p.content);
    } catch (const std::invalid_argument&) {
      // The part declared itself Base64, so unlike in base64OrPlain there is no falling back to
      // the text; the error names the field.
      throw std::runtime_error("Multipart field '" + p.name + "' is not valid Base64");
    }
  } else if (encoding == "quoted-printable") {
    p.content = decodeQuotedPrintable(p.content);
  }
  // 7bit, 8bit, binary and anything unknown: the content as it came.
}

std::string headerParam(std::string_view header, std::string_view key) {
  // key="value" or key=value inside a header value; names compare without case.
  std::string lower = toLower(header);
  // key must be given in lower case. Positions found in the lowered copy are used on header
  // itself, so both must have the same length.
  std::string k = std::string(key) + "=";
  size_t pos = 0;
  while ((pos = lower.find(k, pos)) != std::string::npos) {
    // A match must start a parameter. In form-data; filename="x"; name="f" the "name=" inside
    // "filename=" follows an "e" and is passed over, so the result is "f".
    if (pos == 0 || lower[pos - 1] == ' ' || lower[pos - 1] == ';' || lower[pos - 1] == '\t') break;
    pos += k.size();
  }
  if (pos == std::string::npos) return {};
  size_t v = pos + k.size();
  if (v < header.size() && header[v] == '"') {
    auto end = header.find('"', v + 1);
    // A quote that is never closed takes the rest of the header.
    return std::string(header.substr(v + 1, end == std::string_view::npos ? std::string_view::npos : end - v - 1));
  }
  auto end = header.find(';', v);
  return std::string(trim(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
}

std::vector<Part> parseMultipart(std::string_view body, std::string_view contentType) {
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) throw std::runtime_error("Multipart body without boundary");
  const std::string delim = "--" + boundary;
  std::vector<Part> parts;
  // Text before the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) throw std::runtime_error("Multipart body without its first boundary");
  while (true) {
    // pos stands on a delimiter at the top of each round. The loop is left normally only at the
    // closing one, with "--" after it, so a body that stops earlier is reported as truncated.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    else if (body.substr(pos, 1) == "\n") pos += 1;
    size_t next = body.find(delim, pos);
    if (next == std::string_view::npos) throw std::runtime_error("Multipart body is truncated");
    std::string_view part = body.substr(pos, next - pos);
    // The line break before the delimiter belongs to the delimiter.
    if (part.size() >= 2 && part.substr(part.size() - 2) == "\r\n") part.remove_suffix(2);
    else if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
    // The first blank line ends the part's headers. Bare LF line ends are tried when there is no
    // CR LF pair of breaks; with neither, the whole part counts as headers and the content is
    // empty.
    size_t split = part.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string_view::npos) {
      split = part.find("\n\n");
      skip = 2;
    }
    Part p;
    std::string_view headers = split == std::string_view::npos ? part : part.substr(0, split);
    p.content = split == std::string_view::npos ? std::string() : std::string(part.substr(split + skip));
    splitEach(headers, '\n', [&](std::string_view line) {
      line = trim(line);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return;
      auto name = toLower(trim(line.substr(0, colon)));
      auto value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        p.name = headerParam(value, "name");
        if (toLower(value).find("filename=") != std::string::npos) {
          p.hasFileName = true;
          p.fileName = headerParam(value, "filename");
        }
      } else if (name == "content-type") {
        p.contentType = std::string(value);
      } else if (name == "content-transfer-encoding") {
        p.transferEncoding = std::string(value);
      }
    });
    // Has to wait until all the headers are read, as the encoding may stand in any of them.
    decodeTransferEncoding(p);
    parts.push_back(std::move(p));
    pos = next;
  }
  return parts;
}

void readMultipart(GatheredRequest& g, std::string_view body, std::string_view contentType) {
  for (auto& part : parseMultipart(body, contentType)) {
    std::string lower = toLower(part.name);
    // Tested before the file name, so a control sent as a file is still applied as a control.
    if (auto control = controlIn(lower)) {
      applyControl(g.controls, *control, part.content);
      continue;
    }
    if (part.hasFileName) {
      Param p = plainParam(part.name.empty() ? "dwfilename" : part.name, part.content, Direction::odINOUT);
      p.fileName = part.fileName;
      p.contentType = part.contentType;
      g.params.add(std::move(p));
      continue;
    }
    Param p;
    p.name = lower;
    readParamJson(part.content, p);
    // Set again because readParamJson may have taken the name from inside the object; the field's
    // own name is the one that counts.
    p.name = lower;
    g.params.add(std::move(p));
  }
}

std::string withoutBomAndBreaks(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

void readOtherBody(GatheredRequest& g, const std::string& body) {
  // The query or the headers can name the body's parameter; a missing or empty name gives
  // "UNDEFINED".
  auto bodyName = [&](std::string_view control) {
    const Param* p = g.params.find(control);
    std::string n = p ? p->asString() : std::string();
    return n.empty() ? std::string("UNDEFINED") : n;
  };
  auto flagIsOne = [&](std::string_view name) {
    const Param* p = g.params.find(name);
    return p && trim(p->asString()) == "1";
  };
  if (flagIsOne("dwReadBodyBin")) throw std::runtime_error("Binary request bodies (dwReadBodyBin) are not supported by this server");
  // The whole body becomes one parameter, neither split nor percent-decoded.
  if (flagIsOne("dwReadBodyRaw") || !g.hasQuery) {
    g.params.add(plainParam(bodyName("dwNameParamBody"), body, Direction::odIN));
    return;
  }
  // With a query string the body holds parameter lines, unless it is one JSON text.
  std::string flat = withoutBomAndBreaks(body);
  // The flattened copy serves only to find the first character that counts; the parameter below
  // gets the body with its breaks.
  auto t = trim(flat);
  if (!t.empty() && (t.front() == '[' || t.front() == '{')) {
    g.params.add(plainParam("UNDEFINED", body, Direction::odINOUT));
    return;
  }
  bool multiLine = body.find('\n') != std::string::npos || body.find('\r') != std::string::npos;
  if (multiLine) {
    // Values on lines are taken literally, whereas the one-line form further down is
    // percent-decoded. Lines without "=" are skipped.
    splitEach(body, '\n', [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto eq = line.find('=');
      if (eq == std::string_view::npos) return;
      g.params.add(plainParam(std::string(line.substr(0, eq)), line.substr(eq + 1), Direction::odINOUT));
    });
    return;
  }
  if (body.find('=') == std::string::npos) return;
  splitEach(body, '&', [&](std::string_view raw) {
    std::string piece = percentDecode(raw, true);
    auto eq = piece.find('=');
    if (eq == std::string::npos) return;
    g.params.add(plainParam(piece.substr(0, eq), std::string_view(piece).substr(eq + 1), Direction::odINOUT));
  });
}

// "/srv/ctx/ev" gives "ctx" and "ev", "/ev" gives an empty context, and a path that ends in "/"
// gives an empty event.
std::pair<std::string, std::string> lastTwoSegments(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  std::string event(path.substr(slash + 1));
  auto before = path.substr(0, slash);
  auto prev = before.rfind('/');
  std::string context(prev == std::string_view::npos ? before : before.substr(prev + 1));
  return {context, event};
}

}  // namespace

// "1" and "true" in any case count as set, with blanks around them allowed; an absent parameter is
// false.
bool listFlag(const ParamList& params, std::string_view name) {
  const Param* p = params.find(name);
  if (!p) return false;
  auto v = p->asString();
  return trim(v) == "1" || isTrue(v);
}

GatheredRequest gatherRequest(const HttpRequest& req) {
  GatheredRequest g;
  gatherRequest(req, g);
  return g;
}

// Fills the caller's object as it goes, so if a later step throws, what was read before it, such
// as path and query, is still there.
void gatherRequest(const HttpRequest& req, GatheredRequest& g) {
  std::string_view target = req.pathAndQuery();
  auto q = target.find('?');
  g.hasQuery = q != std::string_view::npos;
  // The path is cut at "?" before it is decoded, so an encoded %3F stays part of the path.
  g.path = percentDecode(target.substr(0, q), false);
  if (g.hasQuery) g.query = std::string(target.substr(q + 1));
  std::tie(g.context, g.event) = lastTwoSegments(g.path);

  // 1. Query string; for GET the service's controls are honoured there as well.
  if (g.hasQuery) {
    addQueryPieces(g.params, g.query);
    bool isGet = toLower(std::string_view(req.method).substr(0, 3)) == "get";
    if (isGet) {
      for (const auto& p : g.params.items()) {
        auto lower = toLower(p.name);
        // Names must match exactly here, unlike in headers. Changing g.controls does not disturb
        // the loop over the list, and the entries stay in the list as parameters too.
        for (std::string_view c : {"datacompression", "dwencodestrings", "dwusecript", "dwwelcomemessage", "dwaccesstag"})
          if (lower == c) applyControl(g.controls, c, p.asString());
      }
    }
  }

  // 2. Headers.
  const std::string* contentType = nullptr;
  for (const auto& [name, value] : req.headers) {
    auto lower = toLower(name);
    // Points into req.headers, so nothing is copied. If the header is repeated, the last one is
    // used.
    if (lower == "content-type") contentType = &value;
    if (auto control = controlIn(lower)) {
      applyControl(g.controls, *control, value);
      continue;
    }
    g.params.add(valueParam(lower, value, Direction::odIN));
  }

  // 3. Body.
  std::string ct = contentType ? toLower(*contentType) : std::string();
  if (ct.find("application/x-www-form-urlencoded") != std::string::npos) {
    rebuildFromForm(g.params, g.query, req.body);
  } else if (ct.find("multipart/form-data") != std::string::npos) {
    // The header is passed as received, not the lowered copy, because the boundary is compared
    // with the body case by case.
    if (!req.body.empty()) readMultipart(g, req.body, *contentType);
  } else if (!req.body.empty()) {
    readOtherBody(g, req.body);
  }

  // Controls that are also looked up in the list, whatever the entry's source.
  if (listFlag(g.params, "dwassyncexec")) g.controls.asyncExec = true;
  // These lookups can only switch a flag on: a false in the list does not undo what a control set.
  if (listFlag(g.params, "dwusecript")) g.controls.useCript = true;
  if (g.controls.useCript)
    throw std::runtime_error("Enciphered parameters (dwusecript) are not supported by this server");

  // Replaces the context taken from the path, while the event stays the path's last segment.
  if (g.controls.serverEventName) g.context = *g.controls.serverEventName;
}

}  // namespace duna
