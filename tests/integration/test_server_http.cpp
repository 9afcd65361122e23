// The server program itself: routing of its two events and its listing commands.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/http_client.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

// Replies are compared byte for byte, so the two spaces after the comma are part of what is
// tested.
const std::string OK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";

// Builds one parameter object with its value in Base64, as Encoded says. The name doubles as the
// key of that value and is inserted unescaped, as is dir: paramObject("itens", "I") ends in
// "itens":"SQ==".
std::string paramObject(const std::string& name, const std::string& text, const std::string& dir = "odIN") {
  return "{\"ObjectType\":\"toParam\", \"Direction\":\"" + dir + "\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" +
         name + "\":\"" + base64Encode(text) + "\"}";
}

// The reply of postpedido when nothing was stored: its Result is null.
const std::string kEmptyPostReply =
    "{\"PARAMS\":[{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", "
    "\"Result\":null}], \"RESULT\":[" + OK + "]}";

// One server process serves all tests of this suite, which saves a start per test. A test must
// therefore not depend on what another left behind, and a server that dies in one test fails the
// later ones too.
class ServerHttp : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The server is a pointer so that it starts here
  // and not during static initialization.
  static void SetUpTestSuite() {
    server = new ServerProcess();
    server->start();
  }
  // The exit status covers the whole suite: a server that went wrong in an earlier test shows up
  // here. The stop comes before the delete because it needs the live object.
  static void TearDownTestSuite() {
    EXPECT_EQ(server->stop(), 0);  // SIGTERM ends it cleanly
    delete server;
  }
  // Null outside the span between set-up and tear-down; port() does not check it, so it may be
  // called only in between.
  static ServerProcess* server;
  int port() const { return server->port(); }
};
ServerProcess* ServerHttp::server = nullptr;

}  // namespace

// The segment just before the event names the container. Case does not matter, the "TdtmSrvRDW."
// prefix may be left out, and segments further left are ignored, as "/x/y/" shows.
TEST_F(ServerHttp, EventPathsAndContexts) {
  for (std::string path : {"/forcavendas/postpedido", "/FORCAVENDAS/POSTPEDIDO", "/seForcaVendas/postpedido",
                           "/TdtmSrvRDW.seForcaVendas/postpedido", "/x/y/forcavendas/postpedido"}) {
    auto r = request(port(), "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, kEmptyPostReply) << path;
  }
  // In turn: no container, a container without this event, an unknown event, and a trailing slash,
  // which is not trimmed off before the event is looked up.
  for (std::string path : {"/postpedido", "/gourmet/postpedido", "/forcavendas/xyz", "/forcavendas/postpedido/"}) {
    auto r = request(port(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "Event not found...") << path;
  }
}

// An absent, empty or negative codmesa is answered like 0. Text that is no integer gives 500, with
// the offending text quoted in the body.
TEST_F(ServerHttp, ImprimiItensNeedsNoDatabaseForTableZero) {
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"/gourmet/imprimiitens", {200, OK}},
      {"/gourmet/imprimiitens?codmesa=0", {200, OK}},
      {"/gourmet/imprimiitens?codmesa=", {200, OK}},
      {"/gourmet/imprimiitens?codmesa=-3", {200, OK}},
      {"/gourmet/imprimiitens?codmesa=abc", {500, "'abc' is not a valid integer value"}},
  };
  for (const auto& [path, expected] : cases) {
    auto r = request(port(), "GET", path);
    EXPECT_EQ(r.status, expected.first) << path;
    EXPECT_EQ(r.body, expected.second) << path;
  }
}

TEST_F(ServerHttp, PostPedidoParameterForms) {
  // Form body: the texts reach the handler unchanged and come back Base64-encoded.
  auto form = request(port(), "POST", "/forcavendas/postpedido", {"Content-Type: application/x-www-form-urlencoded"},
                      "pedidos=&itens=I");
  EXPECT_EQ(form.status, 200);
  // Parameters the client sent come back as odINOUT in the order sent, followed by the event's own
  // Result. "SQ==" is Base64 for the "I" of itens; an empty text stays empty, while the Result
  // that was never set is null.
  EXPECT_EQ(form.body,
            "{\"PARAMS\":[{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"pedidos\":\"\"}, "
            "{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"itens\":\"SQ==\"}, "
            "{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Result\":null}], "
            "\"RESULT\":[" + OK + "]}");

  // A JSON body arrives as UNDEFINED: the handler sees empty pedidos and stops.
  auto json = request(port(), "POST", "/forcavendas/postpedido", {"Content-Type: application/json"},
                      "{\"pedidos\":\"x\",\"itens\":\"y\"}");
  EXPECT_EQ(json.body, kEmptyPostReply);

  // As the handheld's client library sends it: multipart fields holding parameter
  // JSON objects, the container named by dwservereventname, the event in the path.
  auto body = multipartBody("bNd", {{"dwservereventname", paramObject("dwservereventname", "TdtmSrvRDW.seForcaVendas")},
                                    {"pedidos", paramObject("pedidos", "")},
                                    {"Result", paramObject("Result", "", "odOUT")}});
  auto mp = request(port(), "POST", "/postpedido", {"Content-Type: multipart/form-data; boundary=bNd"}, body);
  EXPECT_EQ(mp.status, 200);
  // The directions sent by the client decide what comes back: pedidos was sent as odIN and is left
  // out, Result as odOUT and is returned. Its name is now in lower case, and its value is the
  // empty text the client supplied, where the forms above get null.
  EXPECT_EQ(mp.body,
            "{\"PARAMS\":[{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", "
            "\"result\":\"\"}], \"RESULT\":[" + OK + "]}");
}

TEST_F(ServerHttp, ListingAndPoolerCommands) {
  auto events = request(port(), "GET", "/x/GetServerEventsList");
  // Both container names travel in one Base64 value, joined by a bar.
  EXPECT_EQ(events.body, "{\"PARAMS\":[{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"true\", "
                         "\"ValueType\":\"ovString\", \"Result\":\"" + base64Encode("TdtmSrvRDW.seForcaVendas|TdtmSrvRDW.seGourmet") +
                         "\"}], \"RESULT\":[" + OK + "]}");
  auto poolers = request(port(), "GET", "/GetPoolerList");
  EXPECT_NE(poolers.body.find("\"Result\":\"" + base64Encode("TdtmSrvRDW.dbRDW") + "\""), std::string::npos) << poolers.body;

  auto echo = request(port(), "GET", "/EchoPooler?Pooler=TdtmSrvRDW.dbRDW");
  EXPECT_EQ(echo.status, 200);
  EXPECT_NE(echo.body.find("\"Result\":\"" + base64Encode("127.0.0.1") + "\""), std::string::npos) << echo.body;
  // Unlike containers and events in a path, the pooler name is matched with its case: the same
  // name in lower case is refused.
  auto wrong = request(port(), "GET", "/EchoPooler?Pooler=tdtmsrvrdw.dbrdw");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_NE(wrong.body.find("{\"MESSAGE\":\"NOK\", \"RESULT\":\"Invalid Pooler Name...\"}"), std::string::npos) << wrong.body;

  // No container of that context: with two containers the message asks for one by name.
  auto none = request(port(), "GET", "/nothere/GETEVENTS");
  // The failure is told only in the body, through Error, a null Result and the message; the HTTP
  // status stays 200.
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("\"Error\":true"), std::string::npos) << none.body;
  EXPECT_NE(none.body.find("\"Result\":null"), std::string::npos) << none.body;
  EXPECT_NE(none.body.find("\"RESULT\":[\"There is more than one ServerEvent.\r\nChoose the desired ServerEvent in the "
                           "ServerEventName property.\"]}"),
            std::string::npos)
      << none.body;

  auto getevents = request(port(), "GET", "/forcavendas/GETEVENTS");
  EXPECT_NE(getevents.body.find("\"Error\":false"), std::string::npos);
  // The 10 is the length of "Result":" with its quotes and colon, so the text starts at the value.
  // Base64 contains no quote, so the next one ends it.
  auto result = getevents.body.substr(getevents.body.find("\"Result\":\"") + 10);
  result = base64Decode(result.substr(0, result.find('"')));
  // The decoded text lists each parameter with its declared direction and in declared order. Here
  // pedidos is odIN, although the form request above got it back as odINOUT.
  EXPECT_EQ(result,
            "[{\"serverevents\":[{\"eventname\":\"postpedido\", \"jsonmode\":\"jmDataware\", \"params\":["
            "{\"typeobject\":\"toParam\", \"objectdirection\":\"odIN\", \"objectvalue\":\"ovString\", \"paramname\":\"pedidos\", \"encoded\":\"true\", \"default\":\"\"}, "
            "{\"typeobject\":\"toParam\", \"objectdirection\":\"odIN\", \"objectvalue\":\"ovString\", \"paramname\":\"itens\", \"encoded\":\"true\", \"default\":\"\"}, "
            "{\"typeobject\":\"toParam\", \"objectdirection\":\"odOUT\", \"objectvalue\":\"ovString\", \"paramname\":\"Result\", \"encoded\":\"true\", \"default\":\"\"}]}]}]");
}
