/*
 * Checks, by direct calls with no socket, how an HTTP request becomes a parameter list and how
 * such a list becomes a reply body. The tests follow the data: typed reads of a single Param, its
 * JSON form written and read back, gatherRequest filling a list from path, query string, headers
 * and body, then replyBody, compressBody and takeReplyBody on the way out. Tests share no state;
 * small helpers build the requests and parameters. Several expected values are base64, because a
 * Param holds its text encoded unless its encoded flag is turned off.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "dataset/lenient_json.h"
#include "service/param_json.h"
#include "service/reply_body.h"
#include "service/request_params.h"

using namespace duna;

namespace {
HttpRequest req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Returns a marker for a missing parameter, because asString gives "" both for an empty value and
// for a null one. A test can so tell "sent empty" from "not in the list".
std::string text(const GatheredRequest& g, const char* name) {
  const Param* p = g.params.find(name);
  return p ? p->asString() : "<absent>";
}

// Leaves the encoded flag at its default of true, so setAsString stores base64: "abc" is held as
// "YWJj". The direction also stays at its default, odINOUT, which puts the parameter into reply
// envelopes unless a test changes it.
Param encodedParam(std::string name, std::string text) {
  Param p;
  p.name = std::move(name);
  p.setAsString(text);
  return p;
}
}  // namespace

TEST(Param, TypedReads) {
  struct Case {
    std::string held;
    bool encoded;
    std::string asText;
    int asInt;  // -999: the read fails
  };
  // Quotes and blanks around a value are dropped before decoding, and quotes inside the decoded
  // text are dropped for the integer read: "IjQyIg==" decodes to "42" with its quotes and reads as
  // 42. Empty text and the word null read as 0 rather than failing. 99999999999 fails because it
  // does not fit in 32 bits.
  const Case cases[] = {
      {"MTI=", true, "12", 12},          {" \"MTI=\" ", true, "12", 12}, {"", true, "", 0},
      {"bnVsbA==", true, "null", 0},     {"YWJj", true, "abc", -999},    {"-7", false, "-7", -7},
      {"IjQyIg==", true, "42", 42},      {"1 2", false, "1 2", -999},    {"99999999999", false, "99999999999", -999},
  };
  for (const auto& c : cases) {
    Param p;
    // The fields are set directly instead of through setAsString, which would encode the text
    // again. isNull has to be cleared by hand here, as a fresh Param starts out null.
    p.name = "x";
    p.encoded = c.encoded;
    p.value = c.held;
    p.isNull = false;
    EXPECT_EQ(p.asString(), c.asText) << c.held;
    if (c.asInt == -999) {
      try {
        p.asInteger();
        ADD_FAILURE() << "no failure for " << c.held;
      } catch (const std::runtime_error& e) {
        // The message quotes the decoded text, not the held one: "YWJj" is reported as 'abc'.
        EXPECT_EQ(std::string(e.what()), "'" + c.asText + "' is not a valid integer value");
      }
    } else {
      EXPECT_EQ(p.asInteger(), c.asInt) << c.held;
    }
  }
  Param n;
  EXPECT_EQ(n.asString(), "");
  EXPECT_EQ(n.asInteger(), 0);
  // Booleans ignore case and accept 1; other text such as "yes" is false and does not throw,
  // unlike a bad integer.
  EXPECT_TRUE(encodedParam("b", "TRUE").asBoolean());
  EXPECT_TRUE(encodedParam("b", "1").asBoolean());
  EXPECT_FALSE(encodedParam("b", "yes").asBoolean());
}

TEST(ParamJson, WriterForms) {
  Param r;
  r.name = "Result";
  r.direction = Direction::odOUT;
  // A Param that was given no value is written as a bare null, without quotes. The order of the
  // members matters as much as their names, since readParamJson goes by position.
  EXPECT_EQ(writeParamJson(r),
            "{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Result\":null}");
  r.setAsString("abc");
  EXPECT_EQ(writeParamJson(r),
            "{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Result\":\"YWJj\"}");
  Param plain;
  plain.name = "t";
  plain.encoded = false;
  // Covers the characters the writer escapes in plain text, the forward slash among them. With
  // encoding on, none of this would show, as the value would be base64.
  plain.setAsString("a\\b\"c/d\b\t\n\f\r");
  EXPECT_EQ(writeParamJson(plain),
            "{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"false\", \"ValueType\":\"ovString\", "
            "\"t\":\"a\\\\b\\\"c\\/d\\b\\t\\n\\f\\r\"}");
  plain.setAsString("{\"a\":\"b/c\"}");  // JSON-looking text goes unchanged
  EXPECT_NE(writeParamJson(plain).find("\"t\":\"{\"a\":\"b/c\"}\"}"), std::string::npos);
  Param i;
  i.name = "n";
  i.encoded = false;
  i.valueType = DataType::Integer;
  // An unencoded integer is written without quotes, so the text "42" comes out as the number 42.
  i.setAsString("42");
  EXPECT_EQ(writeParamJson(i),
            "{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"false\", \"ValueType\":\"ovInteger\", \"n\":42}");
}

TEST(ParamJson, ReaderTakesMembersByPosition) {
  Param p;
  ASSERT_TRUE(readParamJson(
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Pedidos\":\"UMOjbw==\"}", p));
  EXPECT_EQ(p.name, "pedidos");
  EXPECT_EQ(p.direction, Direction::odIN);
  EXPECT_TRUE(p.encoded);
  EXPECT_EQ(p.asString(), "Pão");

  Param q;
  // The first four keys are ignored and only their places count. Unknown words do not fail but
  // fall back: "weird" to toObject, "x" to odOUT, "ovNothing" to Single. The fifth member supplies
  // both the name, lowercased from V to v, and the value, where the number 7 is kept as the text
  // "7".
  ASSERT_TRUE(readParamJson("{\"a\":\"weird\", \"b\":\"x\", \"c\":\"FALSE\", \"ValueType\":\"ovNothing\", \"V\":7}", q));
  EXPECT_EQ(q.objectType, ObjectType::toObject);
  EXPECT_EQ(q.direction, Direction::odOUT);
  EXPECT_FALSE(q.encoded);
  EXPECT_EQ(q.valueType, DataType::Single);
  EXPECT_EQ(q.name, "v");
  EXPECT_EQ(q.asString(), "7");

  Param n;
  EXPECT_TRUE(readParamJson("{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"r\":null}", n));
  EXPECT_TRUE(n.isNull);

  Param none;
  // Two kinds of bad input are kept apart: text that is no object returns false and leaves the
  // Param null, while an object with broken syntax throws. The multipart test further down relies
  // on the same difference.
  EXPECT_FALSE(readParamJson("plain text", none));
  EXPECT_TRUE(none.isNull);
  EXPECT_THROW(readParamJson("{\"ObjectType\" \"toParam\"}", none), json::ParseError);
}

TEST(Gather, QueryStringHeadersAndPath) {
  // The last path segment is the event and the one before it the context; earlier segments are
  // ignored. Query entries go in before headers, so find meets codmesa=12 ahead of the header's 7.
  // Control names such as dwmark:1 and X-DwAccessTag are kept out of the list, the tag being
  // base64-decoded into controls.
  auto g = gatherRequest(req("GET", "/x/y/forcavendas/postpedido?codmesa=%31%32&a=b+c&dwmark:1=2&empty=&noeq",
                             {{"CodMesa", "7"}, {"User-Agent", "UA"}, {"X-DwAccessTag", "dGFn"}}));
  EXPECT_EQ(g.context, "forcavendas");
  EXPECT_EQ(g.event, "postpedido");
  EXPECT_EQ(text(g, "codmesa"), "12");  // the query string's entry comes first
  EXPECT_EQ(text(g, "a"), "b c");
  EXPECT_EQ(text(g, "empty"), "");
  EXPECT_EQ(text(g, "user-agent"), "UA");
  EXPECT_EQ(text(g, "noeq"), "<absent>");
  EXPECT_EQ(g.params.find("dwmark:1"), nullptr);
  EXPECT_EQ(g.controls.accessTag, "tag");
  EXPECT_EQ(g.params.find("x-dwaccesstag"), nullptr);

  auto h = gatherRequest(req("GET", "/gourmet/imprimiitens", {{"codmesa", "7"}}));
  EXPECT_EQ(text(h, "codmesa"), "7");

  auto one = gatherRequest(req("GET", "/postpedido"));
  EXPECT_EQ(one.context, "");
  EXPECT_EQ(one.event, "postpedido");
  auto root = gatherRequest(req("GET", "/"));
  EXPECT_EQ(root.event, "");
  EXPECT_EQ(root.context, "");

  // Malformed percent escapes are kept as they came instead of failing the request.
  auto bad = gatherRequest(req("GET", "/a/b?x=%zz%4"));
  EXPECT_EQ(text(bad, "x"), "%zz%4");

  auto getControls = gatherRequest(req("GET", "/a/b?datacompression=true&dwencodestrings=TRUE"));
  EXPECT_TRUE(getControls.controls.dataCompression);
  EXPECT_TRUE(getControls.controls.encodeStrings);
  // The same query control that takes effect on a GET has none on a POST.
  auto postControls = gatherRequest(req("POST", "/a/b?datacompression=true"));
  EXPECT_FALSE(postControls.controls.dataCompression);
}

TEST(Gather, FormBodyRebuildsTheList) {
  // In a form body a plus sign stays a plus and only percent escapes are decoded, so P+Q%2B gives
  // "P+Q+"; in the query string a+b style values get a blank instead. A piece without "=" is kept
  // under the name undefined, where the query string drops it.
  auto g = gatherRequest(req("POST", "/forcavendas/postpedido?q=1",
                             {{"Content-Type", "application/x-www-form-urlencoded"}, {"codmesa", "9"}},
                             "pedidos=P+Q%2B&itens=I&lonely"));
  EXPECT_EQ(text(g, "pedidos"), "P+Q+");
  EXPECT_EQ(text(g, "itens"), "I");
  EXPECT_EQ(text(g, "q"), "1");
  EXPECT_EQ(text(g, "undefined"), "lonely");
  EXPECT_EQ(g.params.find("codmesa"), nullptr);  // headers are not part of the rebuilt list
  EXPECT_EQ(g.params.find("pedidos")->direction, Direction::odINOUT);
}

TEST(Gather, MultipartFieldsControlsAndFiles) {
  const std::string obj =
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"pedidos\":\"" +
      base64Encode("T1") + "\"}";
  const std::string ev = "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", "
                         "\"dwservereventname\":\"" + base64Encode("TdtmSrvRDW.seForcaVendas") + "\"}";
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"Pedidos\"\r\n\r\n" + obj +
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"dwservereventname\"\r\n\r\n" + ev +
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"itens\"\r\n\r\nnot an object"
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nline1\r\nline2"
                     "\r\n--XyZ--\r\n";
  // The path names only an event, so the context comes from the dwservereventname field: the part
  // after the dot of its decoded value. A field that is no JSON object still enters the list, but
  // as null, and a file part keeps its line breaks.
  auto g = gatherRequest(req("POST", "/postpedido", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body));
  EXPECT_EQ(text(g, "pedidos"), "T1");
  EXPECT_EQ(g.params.find("pedidos")->name, "pedidos");
  ASSERT_NE(g.params.find("itens"), nullptr);
  EXPECT_TRUE(g.params.find("itens")->isNull);
  EXPECT_EQ(text(g, "up"), "line1\r\nline2");
  EXPECT_EQ(g.params.find("up")->fileName, "a.txt");
  EXPECT_EQ(g.context, "seForcaVendas");
  EXPECT_EQ(g.params.find("dwservereventname"), nullptr);

  EXPECT_THROW(gatherRequest(req("POST", "/a/b", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                 "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n{broken\r\n--XyZ--\r\n")),
               json::ParseError);
  // Here the closing boundary never comes, so the body counts as cut short and is refused rather
  // than read in part.
  EXPECT_THROW(gatherRequest(req("POST", "/a/b", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                 "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut")),
               std::runtime_error);
}

TEST(Gather, RawBodies) {
  const std::string json = "{\"pedidos\":\"x\",\"itens\":\"y\"}";
  // A JSON body is kept whole as one parameter; its members do not become parameters of their own.
  auto g = gatherRequest(req("POST", "/forcavendas/postpedido", {{"Content-Type", "application/json"}}, json));
  EXPECT_EQ(text(g, "UNDEFINED"), json);
  EXPECT_EQ(g.params.find("pedidos"), nullptr);

  auto named = gatherRequest(req("POST", "/a/b?dwReadBodyRaw=1&dwNameParamBody=pedidos", {}, "RAW"));
  EXPECT_EQ(text(named, "pedidos"), "RAW");

  auto lines = gatherRequest(req("POST", "/a/b?x=1", {}, "a=1\r\nb=2"));
  EXPECT_EQ(text(lines, "a"), "1");
  EXPECT_EQ(text(lines, "b"), "2");
  auto pieces = gatherRequest(req("POST", "/a/b?x=1", {}, "a=1+2&b=%41"));
  EXPECT_EQ(text(pieces, "a"), "1 2");
  EXPECT_EQ(text(pieces, "b"), "A");
  // The line breaks would split a plain body as in the a=1, b=2 case, but JSON is recognised even
  // behind a UTF-8 byte order mark and is kept whole, mark included.
  auto jsonWithQuery = gatherRequest(req("POST", "/a/b?x=1", {}, "\xEF\xBB\xBF{\r\n\"a\":1\r\n}"));
  EXPECT_EQ(text(jsonWithQuery, "UNDEFINED"), "\xEF\xBB\xBF{\r\n\"a\":1\r\n}");

  EXPECT_THROW(gatherRequest(req("POST", "/a/b?dwReadBodyBin=1", {}, "x")), std::runtime_error);
  EXPECT_THROW(gatherRequest(req("GET", "/a/b", {{"dwusecript", "true"}})), std::runtime_error);
}

TEST(ReplyBody, EnvelopeWrappingAndBinaryRequest) {
  ParamList list;
  Param in = encodedParam("in", "x");
  in.direction = Direction::odIN;
  list.add(in);
  Param out = encodedParam("Result", "R");
  out.direction = Direction::odOUT;
  list.add(out);
  const std::string po =
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Result\":\"Ug==\"}";
  // A result that opens and closes as an array, object or string is embedded as it stands;
  // anything else is put in quotes. "[x" opens but never closes, so it is quoted.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""}, {"[1,2]", "[1,2]"}, {"{\"a\":1}", "{\"a\":1}"}, {"\"q\"", "\"q\""}, {"[x", "\"[x\""},
  };
  for (const auto& [result, inner] : cases)
    EXPECT_EQ(replyBody(ReplyMode::jmDataware, list, result), "{\"PARAMS\":[" + po + "], \"RESULT\":[" + inner + "]}");
  EXPECT_EQ(replyBody(ReplyMode::jmUndefined, ParamList{}, kResultOK), "{\"PARAMS\":[], \"RESULT\":[" + std::string(kResultOK) + "]}");
  EXPECT_EQ(replyBody(ReplyMode::jmPureJSON, list, "abc"), "abc");

  // With binaryRequest true the body is the decoded Result parameter alone, and both envelope and
  // result argument are ignored. Error true takes precedence and brings the failure reply back.
  list.add(encodedParam("binaryRequest", "true"));
  EXPECT_EQ(replyBody(ReplyMode::jmDataware, list, "ignored"), "R");
  list.add(encodedParam("Error", "true"));
  EXPECT_NE(replyBody(ReplyMode::jmDataware, list, "ignored").find(kResultNOK), std::string::npos);
}

TEST(ReplyBody, CompressionCarriesTheLengthFirst) {
  // The empty body must survive the round trip too, and the long run of z covers output far larger
  // than its compressed input.
  for (std::string body : {std::string(), std::string("{\"MESSAGE\":\"OK\"}"), std::string(100000, 'z')}) {
    auto z = compressBody(body);
    EXPECT_EQ(decompressBody(z), body);
  }
  auto z = compressBody("abc");
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // a zlib stream
}

// A large value is not copied into the reply: the reply is built around it, in its own
// capacity when it has room, and comes out the same as the copied form.
TEST(ReplyBody, EnvelopeBuiltAroundALargeValueIsTheSame) {
  for (bool room : {true, false}) {
    for (Direction where : {Direction::odIN, Direction::odINOUT}) {
      ParamList list;
      Param first = encodedParam("Pooler", "TdtmSrvRDW.dbRDW");
      first.direction = where;  // an in parameter before it: no separator of its own
      list.add(first);
      Param big = encodedParam("Result", "");
      big.value = base64Encode(std::string(2 * 1024 * 1024 + 1, 'r'));
      list.add(big);
      // The room is reserved on the list's own element, since copying a string need not carry over
      // spare capacity. The 4096 bytes have to hold the envelope text around the value.
      if (room) list.find("Result")->value.reserve(big.value.size() + 4096);
      list.add(encodedParam("Error", "false"));
      // The copied form has to be built first: takeReplyBody uses up the value and leaves it
      // empty, as the last check shows.
      const std::string copied = replyBody(ReplyMode::jmDataware, list, kResultOK);
      const char* before = list.find("Result")->value.data();
      const std::string built = takeReplyBody(ReplyMode::jmDataware, list, kResultOK);
      EXPECT_EQ(built, copied) << "room " << room;
      // Equal data pointers prove that the reply lives in the value's old buffer. Without spare
      // room the buffer may have to move, so only the content is compared then.
      if (room) {
        EXPECT_EQ(built.data(), before) << "the value was copied";
      }
      EXPECT_TRUE(list.find("Result")->value.empty());
    }
  }
}
