// The HTTP service over a real socket, with a small module of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/error_log.h"
#include "service/http_service.h"
#include "base/metrics.h"
#include "service/reply_body.h"
#include "service/reply_report.h"
#include "service/server_module.h"
#include "service/worker_pool.h"
#include "support/error_log_entries.h"
#include "support/http_client.h"

using namespace duna;
using namespace duna::test;

namespace {

class TestModule : public ServerModule {
 public:
  static std::atomic<int> live;
  TestModule() {
    ++live;
    c.contextName = "ctx";
    c.componentName = "seCtx";
    auto ev = [&](std::string name, unsigned methods, ReplyMode mode, EventHandler h,
                  std::vector<DeclaredParam> params = {}) {
      c.events.push_back(ServerEvent{std::move(name), methods, std::move(params), mode, std::move(h)});
    };
    ev("abc", crAll, ReplyMode::jmDataware, [](ParamList&, std::string& r) { r = "abc"; });
    ev("arr", crAll, ReplyMode::jmDataware, [](ParamList&, std::string& r) { r = "[1,2]"; });
    ev("pure", crAll, ReplyMode::jmPureJSON, [](ParamList&, std::string&) {});
    ev("boom", crAll, ReplyMode::jmDataware, [](ParamList&, std::string&) { throw std::runtime_error("Falhou ção"); });
    ev("getonly", crGet | crDelete, ReplyMode::jmDataware, [](ParamList&, std::string&) {});
    ev("nomethod", 0, ReplyMode::jmDataware, [](ParamList&, std::string&) {});
    ev("slow", crAll, ReplyMode::jmPureJSON, [](ParamList&, std::string& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      r = "slow";
    });
    ev("echo", crAll, ReplyMode::jmDataware,
       [](ParamList& p, std::string&) { p.find("Result")->setAsString(std::to_string(p.find("n")->asInteger())); },
       {{"n", Direction::odIN, DataType::Integer, true, std::string("5")},
        {"Result", Direction::odOUT, DataType::String, true, std::nullopt}});
    ev("async", crAll, ReplyMode::jmPureJSON, [](ParamList&, std::string&) { ++asyncRuns; });
    ev("big", crAll, ReplyMode::jmPureJSON, [](ParamList&, std::string& r) { r.assign(kBigReply, 'x'); });
    // Answers at once for n <= 0: its result is the name of the thread it ran on.
    ev("thread", crAll, ReplyMode::jmPureJSON,
       [](ParamList&, std::string& r) {
         char name[32] = {};
         pthread_getname_np(pthread_self(), name, sizeof name);
         r = name;
       },
       {{"n", Direction::odIN, DataType::Integer, true, std::string("0")}});
    c.events.back().answersAtOnce = [](const ParamList& p) { return p.find("n")->asInteger() <= 0; };
    // Answer at once, on the I/O thread that accepted the connection: its thread id; and
    // after holding that thread for kHoldMs.
    ev("tid", crAll, ReplyMode::jmPureJSON, [](ParamList&, std::string& r) { r = std::to_string(::gettid()); });
    c.events.back().answersAtOnce = [](const ParamList&) { return true; };
    ev("hold", crAll, ReplyMode::jmPureJSON,
       [](ParamList&, std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs)); });
    c.events.back().answersAtOnce = [](const ParamList&) { return true; };
    // Throws what is no std::exception: on the I/O thread for n <= 0, on a worker otherwise.
    ev("raise", crAll, ReplyMode::jmPureJSON, [](ParamList&, std::string&) { throw 42; },
       {{"n", Direction::odIN, DataType::Integer, true, std::string("0")}});
    c.events.back().answersAtOnce = [](const ParamList& p) { return p.find("n")->asInteger() <= 0; };
  }
  static constexpr size_t kBigReply = 16 * 1024 * 1024;
  static constexpr int kHoldMs = 3000;
  ~TestModule() override { --live; }
  std::string className() const override { return "TTest"; }
  std::vector<EventContainer*> containers() override { return {&c}; }
  std::vector<DatabasePooler*> poolers() override { return {}; }
  EventContainer c;
  static std::atomic<int> asyncRuns;
};
std::atomic<int> TestModule::live{0};
std::atomic<int> TestModule::asyncRuns{0};

class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }

  void startWith(HttpServiceSettings s, int ioThreads = 0) {
    service.reset();
    service = std::make_unique<HttpService>(ioThreads);
    service->setServerModuleClass([] { return std::make_unique<TestModule>(); });
    service->setSettings(std::move(s));
    service->setOnLastRequest([this](const std::string& t) {
      std::lock_guard l(m);
      requests.push_back(t);
    });
    service->setOnLastResponse([this](const std::string& t) {
      std::lock_guard l(m);
      responses.push_back(t);
    });
    port = freePort();
    service->setPort(port);
    service->setActive(true);
  }

  int port = 0;
  std::mutex m;
  std::vector<std::string> requests, responses;
  // Last, so it goes first: its destruction waits for requests still raising notifications.
  std::unique_ptr<HttpService> service;
};

const std::string OK(kResultOK);

}  // namespace

TEST_F(HttpServiceTest, RoutedRepliesByTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/ctx/abc", 200, "{\"PARAMS\":[], \"RESULT\":[\"abc\"]}"},
      {"POST", "/seCtx/arr", 200, "{\"PARAMS\":[], \"RESULT\":[[1,2]]}"},
      {"put", "/TTest.seCtx/pure", 200, OK},
      {"PATCH", "/a/b/c/ctx/pure", 200, OK},
      {"DELETE", "/CTX/PURE", 200, OK},
      {"GET", "/ctx/boom", 500, "Falhou ção"},
      {"GET", "/ctx/boom?dwencodestrings=x", 500, base64Encode("Falhou ção")},
      {"POST", "/ctx/getonly", 403, "Request rejected. Acceptable HTTP methods: GET, DELETE"},
      {"GET", "/ctx/nomethod", 500, "Acceptable HTTP methods not defined on server"},
      {"GET", "/ctx/nothere", 404, "Event not found..."},
      {"GET", "/other/abc", 404, "Event not found..."},
      {"GET", "/abc", 404, "Event not found..."},
      {"GET", "/ctx/abc/", 404, "Event not found..."},
      {"GET", "/ctx/echo", 200,
       "{\"PARAMS\":[{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Result\":\"NQ==\"}], \"RESULT\":[" + OK + "]}"},
      {"GET", "/ctx/echo?n=x", 500, "'x' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    auto r = request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Encoding"), "utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(r.hasHeader("Date"));
  }
  EXPECT_EQ(TestModule::live.load(), 0);  // every module went away with its request
}

// GETEVENTS for a context that names no container: Error true, the message in
// MessageError and as the result, Result null; however many entries the list held before.
TEST_F(HttpServiceTest, GetEventsForAnUnknownContext) {
  const std::string tail =
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"false\", \"ValueType\":\"ovBoolean\", \"Error\":true}, "
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"MessageError\":\"" +
      base64Encode("Event Not Found") +
      "\"}, {\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"Result\":null}], "
      "\"RESULT\":[\"Event Not Found\"]}";
  for (std::string query : {"", "?a=1", "?a=1&b=2", "?a=1&b=2&c=3", "?a=1&b=2&c=3&d=4"}) {
    auto r = request(port, "GET", "/nothere/GETEVENTS" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, "{\"PARAMS\":[" + tail) << query;
  }
}

TEST_F(HttpServiceTest, StatusPageUnroutedMethodsAndNotifications) {
  auto page = request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body,
            "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"/><title>srvDunaPedido</title></head><body><h1>Server DUNA "
            "Pedido</h1><h2>Status - Online</h2></body></html>\r\n");
  // OPTIONS and HEAD of an event answer 200 empty and run nothing; HEAD of the page
  // has no body.
  const int runs = TestModule::asyncRuns;
  for (auto [method, target, status, body] :
       {std::tuple{"OPTIONS", "/ctx/abc", 200, ""}, {"OPTIONS", "/ctx/async", 200, ""}, {"HEAD", "/ctx/async", 200, ""},
        {"HEAD", "/", 200, ""}, {"GET", "/favicon.ico", 200, ""}, {"BREW", "/x", 200, ""}}) {
    auto r = request(port, method, target);
    EXPECT_EQ(r.status, status) << method;
    EXPECT_EQ(r.body, body) << method;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  request(port, "GET", "/ctx/abc?x=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard l(m);
  EXPECT_EQ(TestModule::asyncRuns, runs);
  ASSERT_EQ(requests.size(), 2u);  // the status page and /ctx/abc; nothing for the unrouted ones
  EXPECT_EQ(requests[1], "duna-test\r\nGET /ctx/abc?x=1 HTTP/1.1");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1], "{\"PARAMS\":[], \"RESULT\":[\"abc\"]}");
}

// A target in absolute form is routed by its path and query.
TEST_F(HttpServiceTest, AbsoluteFormTargets) {
  const std::string page = request(port, "GET", "/").body;
  const std::string echo = request(port, "GET", "/ctx/echo?n=7").body;
  ASSERT_NE(echo.find("\"Result\":\"Nw==\""), std::string::npos) << echo;
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/", page},
      {"http://127.0.0.1:" + std::to_string(port), page},
      {"HTTP://example.com/ctx/echo?n=7", echo},
      {"http://example.com?n=7", page},
      {"http://user@example.com:80/a/b/ctx/echo?n=7", echo},
  };
  for (const auto& [target, body] : cases) {
    auto r = request(port, "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, body) << target;
  }
  EXPECT_EQ(request(port, "GET", "http://example.com/abc").status, 404);
}

// Multipart fields sent with a transfer encoding are decoded before they are read.
TEST_F(HttpServiceTest, MultipartTransferEncodings) {
  const std::string object =
      R"({"ObjectType":"toParam", "Direction":"odIN", "Encoded":"false", "ValueType":"ovInteger", "n":7})";
  std::string wrapped = base64Encode(object);
  wrapped.insert(40, "\r\n");
  const std::pair<std::string, std::string> cases[] = {
      {"quoted-printable",
       "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\",   =\r\n\"Encoded\":\"false\", "
       "\"ValueType\":\"ovInteger\", \"n\":=37}"},
      {"Quoted-Printable", object},
      {"base64", wrapped},
      {"BASE64", base64Encode(object)},
      {"8bit", object},
  };
  const std::string expected = "{\"PARAMS\":[{\"ObjectType\":\"toParam\", \"Direction\":\"odOUT\", \"Encoded\":\"true\", "
                               "\"ValueType\":\"ovString\", \"Result\":\"Nw==\"}], \"RESULT\":[" + OK + "]}";
  for (const auto& [encoding, content] : cases) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Transfer-Encoding: " +
                             encoding + "\r\n\r\n" + content + "\r\n--b--\r\n";
    auto r = request(port, "POST", "/ctx/echo", {"Content-Type: multipart/form-data; boundary=b"}, body);
    EXPECT_EQ(r.status, 200) << encoding;
    EXPECT_EQ(r.body, expected) << encoding;
  }
}

TEST_F(HttpServiceTest, CompressionAndAsynchronousExecution) {
  auto z = request(port, "GET", "/ctx/abc", {"datacompression: true"});
  EXPECT_EQ(decompressBody(z.body), "{\"PARAMS\":[], \"RESULT\":[\"abc\"]}");
  EXPECT_EQ(z.header("Content-Length"), std::to_string(z.body.size()));
  auto page = request(port, "GET", "/?datacompression=true");
  EXPECT_NE(decompressBody(page.body).find("Status - Online"), std::string::npos);
  // A request that fails while its parameters are read still gets its failure compressed.
  auto bad = request(port, "POST", "/ctx/abc", {"datacompression: true", "Content-Type: multipart/form-data; boundary=B"},
                     "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n{\"a\" 1}\r\n--B--\r\n");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(decompressBody(bad.body).find(" at character "), std::string::npos);

  int before = TestModule::asyncRuns;
  auto a = request(port, "GET", "/ctx/async", {"dwassyncexec: true"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"OK\", \"assyncmsg\":\"AssyncCommand Executed\"}");
  for (int i = 0; i < 100 && TestModule::asyncRuns == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TestModule::asyncRuns, before + 1);
}

TEST_F(HttpServiceTest, BadInputGetsAnAnswerAndTheServiceGoesOn) {
  auto garbage = sendRaw(port, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  auto noVersion = sendRaw(port, "GET /\r\n\r\n");
  EXPECT_TRUE(noVersion.status == 400 || noVersion.raw.empty());
  auto truncated = sendRaw(port, "POST /ctx/abc HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
  EXPECT_TRUE(truncated.raw.empty() || truncated.status == 400) << truncated.raw;
  auto json = request(port, "POST", "/ctx/abc", {"Content-Type: multipart/form-data; boundary=B"},
                      "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n{\"a\" 1}\r\n--B--\r\n");
  EXPECT_EQ(json.status, 500);
  EXPECT_NE(json.body.find(" at character "), std::string::npos) << json.body;
  auto after = request(port, "GET", "/ctx/abc");
  EXPECT_EQ(after.status, 200);
}

TEST_F(HttpServiceTest, OversizedBodyIsRefusedWithoutBeingRead) {
  HttpServiceSettings s;
  s.maxBodyBytes = 1024;
  service.reset();
  startWith(s);
  // Only the headers are sent: the server answers from the declared length alone.
  auto r = sendRaw(port, "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(request(port, "POST", "/ctx/abc", {}, std::string(1000, 'a')).status, 200);
}

TEST_F(HttpServiceTest, BasicAuthentication) {
  auto scheme = request(port, "GET", "/ctx/abc", {"Authorization: Bearer abc"});
  EXPECT_EQ(scheme.status, 401);
  EXPECT_EQ(scheme.body, "Unsupported authorization scheme.");
  EXPECT_EQ(scheme.header("WWW-Authenticate"), "Basic realm=\"Provide Authentication\"");

  HttpServiceSettings s;
  s.userName = "user";
  s.password = "p:ss";
  service.reset();
  startWith(s);
  const std::pair<std::string, int> cases[] = {
      {"", 401}, {"Authorization: Basic " + base64Encode("user:p:ss"), 200},
      {"Authorization: Basic " + base64Encode("user:wrong"), 401}, {"Authorization: Basic !!", 401},
      {"Authorization: basic " + base64Encode("user:p:ss"), 200}};
  for (const auto& [header, status] : cases) {
    auto r = request(port, "GET", "/ctx/abc", header.empty() ? std::vector<std::string>{} : std::vector{header});
    EXPECT_EQ(r.status, status) << header;
    if (status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Provide Authentication\"");
    }
  }
}

TEST_F(HttpServiceTest, ASlowRequestDelaysNoOther) {
  std::thread slow([&] { EXPECT_EQ(request(port, "GET", "/ctx/slow").body, "slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(port, "GET", "/ctx/abc").status, 200);
  auto waited = std::chrono::steady_clock::now() - t0;
  slow.join();
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(HttpServiceTest, StopAndStartAgain) {
  EXPECT_TRUE(service->active());
  int idle = connectTo(port);  // an idle connection ends with the listener
  service->setActive(false);
  EXPECT_FALSE(service->active());
  EXPECT_LT(connectTo(port), 0);
  char c;
  EXPECT_LE(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
  service->setActive(true);
  EXPECT_EQ(request(port, "GET", "/ctx/abc").status, 200);

  HttpService other;
  other.setPort(port);
  try {
    other.setActive(true);
    FAIL() << "a second listener on the same port opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos);
  }
  EXPECT_FALSE(other.active());
}

// Another socket listening on the port, sharing it (SO_REUSEPORT) as this service's own
// listeners do: the service does not join it, and takes none of its connections.
TEST_F(HttpServiceTest, APortSharedByAnotherListenerIsRefused) {
  struct Case {
    const char* foreign;  // the other socket's address
    const char* ours;     // the service's (empty: every address)
    bool opens;
  };
  for (const Case& c : {Case{"127.0.0.1", "", false}, Case{"0.0.0.0", "127.0.0.1", false},
                        Case{"127.0.0.1", "127.0.0.1", false}, Case{"127.0.0.2", "127.0.0.1", true}}) {
    SCOPED_TRACE(std::string(c.foreign) + " / " + c.ours);
    const int p = freePort();
    const int fd = sharedPortListener(c.foreign, p, SOCK_NONBLOCK);
    ASSERT_GE(fd, 0);

    HttpService other(4);
    other.setServerModuleClass([] { return std::make_unique<TestModule>(); });
    HttpServiceSettings s;
    s.address = c.ours;
    other.setSettings(s);
    other.setPort(p);
    if (c.opens) {
      EXPECT_NO_THROW(other.setActive(true));
      EXPECT_TRUE(other.active());
    } else {
      try {
        other.setActive(true);
        ADD_FAILURE() << "joined the other listener";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Port " + std::to_string(p)), std::string::npos) << e.what();
      }
      EXPECT_FALSE(other.active());
      // Every connection still reaches the other socket.
      std::vector<int> clients;
      for (int i = 0; i < 32; ++i) clients.push_back(connectTo(p, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int accepted = 0;
      for (int got; (got = ::accept(fd, nullptr, nullptr)) >= 0; ++accepted) ::close(got);
      EXPECT_EQ(accepted, 32);
      for (int cfd : clients) ::close(cfd);
    }
    ::close(fd);
  }
}

// Each I/O thread accepts connections of its own and answers them; one that is held
// up delays only the connections it accepted.
TEST_F(HttpServiceTest, EveryIoThreadAcceptsAndServes) {
  startWith({}, 4);
  std::set<std::string> threads;
  for (int i = 0; i < 200; ++i) threads.insert(request(port, "GET", "/ctx/tid").body);
  EXPECT_EQ(threads.size(), 4u);

  std::thread held([&] { EXPECT_EQ(request(port, "GET", "/ctx/hold").status, 200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<int> prompt{0};
  std::vector<std::thread> clients;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      EXPECT_EQ(request(port, "GET", "/ctx/tid").status, 200);
      if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(TestModule::kHoldMs / 2)) ++prompt;
    });
  for (auto& c : clients) c.join();
  held.join();
  // About three in four land on the threads that are free.
  EXPECT_GE(prompt.load(), 10);
  EXPECT_LT(prompt.load(), 40) << "no connection went to the held thread";
}

TEST_F(HttpServiceTest, ClientWaitingForContinueGetsIt) {
  auto r = sendRaw(port, "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_EQ(r.raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << r.raw;
  auto final = parseReply(r.raw.substr(25));
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "{\"PARAMS\":[], \"RESULT\":[\"abc\"]}");
}

TEST_F(HttpServiceTest, OnlyEventsThatAnswerAtOnceRunOnTheIoThreads) {
  EXPECT_EQ(request(port, "GET", "/ctx/thread").body, "duna-io");
  EXPECT_EQ(request(port, "GET", "/ctx/thread?n=-1").body, "duna-io");
  EXPECT_EQ(request(port, "GET", "/ctx/thread?n=2").body, "duna-worker");
  EXPECT_EQ(request(port, "GET", "/ctx/thread?n=x").body, "duna-worker");  // a predicate that fails says nothing
  // A large body is read into parameters on a worker too.
  EXPECT_EQ(request(port, "POST", "/ctx/thread", {}, std::string(100000, 'a')).body, "duna-worker");
}

// Lines of a request's header at or past what the parser can store in one field: the
// connection gets its answer and ends, the service goes on.
TEST_F(HttpServiceTest, OverlongHeaderLinesEndOnlyTheirConnection) {
  const std::string big(70000, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"long name", "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": 1\r\n\r\n"},
      {"long trailer", "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " +
                           big + "\r\n\r\n"},
      {"long trailer name", "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-" + big +
                                ": 1\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = sendRaw(port, bytes);
    EXPECT_EQ(r.status, 431) << name << ": " << r.raw.substr(0, 100);
    EXPECT_EQ(request(port, "GET", "/ctx/abc").status, 200) << "after " << name;
  }
  // Below the limit is still a request, and so is a long query string.
  EXPECT_EQ(request(port, "GET", "/ctx/abc", {"X-Big: " + std::string(50000, 'A')}).status, 200);
  EXPECT_EQ(request(port, "GET", "/ctx/abc?x=" + std::string(300000, 'a')).status, 200);
  auto chunked = sendRaw(port, "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.raw;
}

// A client that sends its request and never reads the reply: the connection ends once
// no byte of the reply went out for the write limit, and with it the reply's memory.
TEST_F(HttpServiceTest, AClientThatReadsNothingLosesItsConnection) {
  HttpServiceSettings s;
  s.writeTimeout = std::chrono::milliseconds(500);
  service.reset();
  startWith(s);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /ctx/big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1);  // the reply has begun
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Whatever was sent before the limit may still be there to read, then the connection ends.
  size_t got = 0;
  bool ended = false;
  char buf[65536];
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_LT(got, TestModule::kBigReply);
  // A client that reads gets the whole reply.
  EXPECT_EQ(request(port, "GET", "/ctx/big").body.size(), TestModule::kBigReply);
}

// The bodies being read at once share one limit, and one client address may hold at
// most half of it (here: one body): past either a request is answered 503 with
// Retry-After without its body being read; once a body is done its bytes are free again.
TEST_F(HttpServiceTest, BodiesBeyondTheSharedLimitAreRefusedForNow) {
  HttpServiceSettings s;
  s.maxBodyBytes = 600000;
  s.maxBodiesBytes = 1000000;
  service.reset();
  startWith(s);
  int first = connectTo(port);
  std::string head = "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n";
  ASSERT_EQ(::send(first, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto refused = sendRaw(port, "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  auto chunked = sendRaw(port, "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7A120\r\n");
  EXPECT_EQ(chunked.status, 503) << chunked.raw;
  // What is left is for other clients: this address holds as much as one address may.
  const std::string small = "POST /ctx/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'a');
  EXPECT_EQ(sendRaw(port, small).status, 503);
  EXPECT_EQ(sendRaw(port, small, 30, "127.0.0.2").status, 200);  // fits beside it

  std::string body(600000, 'a');
  ASSERT_EQ(::send(first, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  std::string raw = readToEnd(first);
  ::close(first);
  EXPECT_EQ(parseReply(raw).status, 200);
  EXPECT_EQ(request(port, "POST", "/ctx/abc", {}, std::string(500000, 'a')).status, 200);
}

// When no further thread can be started, the task is refused at once and the pool
// stays sound: it ends once the tasks it did start end. Run in a child process whose
// user may start only a few threads.
TEST(WorkerPoolLimits, AThreadThatCannotStartRefusesItsTask) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    rlimit rl{8, 8};
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(77);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    bool refused = false;
    {
      WorkerPool pool;
      for (int i = 0; i < 64 && !refused; ++i) {
        try {
          if (!pool.run([&] {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++ran;
              }))
            ::_exit(2);
        } catch (const std::system_error&) {
          refused = true;
        }
      }
      release = true;
    }  // waits for the tasks that started
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  for (int i = 0; i < 400 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the pool did not end after a thread failed to start";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root to change user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no refusal within 64 tasks";
}

// What a worker leaves behind at its end (per-thread data freed by the libraries'
// thread-exit destructors: Qt's font caches, libcups, Firebird) is gone when the pool
// is: a destructor that ran after it would run during exit(), after those libraries'
// own globals. Both ends are covered: a worker busy when the pool goes, and one that
// ended by itself after its idle limit.
TEST(WorkerPoolLimits, ThreadExitCleanupIsDoneWhenThePoolIsGone) {
  static std::atomic<int> cleaned{0};
  pthread_key_t key;
  ASSERT_EQ(::pthread_key_create(&key, [](void*) {
              std::this_thread::sleep_for(std::chrono::milliseconds(150));
              ++cleaned;
            }),
            0);
  // The first task waits for the second to start, so that each has a thread of its own.
  std::atomic<bool> secondStarted{false};
  {
    WorkerPool pool(4, std::chrono::milliseconds(50));
    ASSERT_TRUE(pool.run([&, key] {
      ::pthread_setspecific(key, &cleaned);
      while (!secondStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));  // then idle, and ends by itself 50 ms later
    ASSERT_TRUE(pool.run([&, key] {
      ::pthread_setspecific(key, &cleaned);
      secondStarted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // busy when the pool goes
    }));
    while (!secondStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_EQ(cleaned.load(), 2);
  ::pthread_key_delete(key);
}

// Past MaxWorkers a request that needs a worker is answered 503 with Retry-After at
// once; what the I/O threads answer still is, and so is everything once a worker is free.
TEST_F(HttpServiceTest, WorkersAreBounded) {
  HttpServiceSettings s;
  s.maxWorkers = 2;
  service.reset();
  startWith(s);
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { EXPECT_EQ(request(port, "GET", "/ctx/slow").body, "slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busy = request(port, "GET", "/ctx/thread?n=2");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "5");
  auto async = request(port, "GET", "/ctx/async", {"dwassyncexec: true"});
  EXPECT_EQ(async.status, 503);  // its acknowledgement would promise work that has no worker
  EXPECT_EQ(request(port, "GET", "/ctx/thread").body, "duna-io");
  for (auto& t : slow) t.join();
  EXPECT_EQ(request(port, "GET", "/ctx/thread?n=2").body, "duna-worker");
}

// A failure that no handler turned into a reply, of any type, on the I/O thread or a
// worker: 500, logged, and the service goes on.
TEST_F(HttpServiceTest, AnEscapingFailureIsAnsweredAndLogged) {
  const std::string entry = falha("GET /ctx/raise", "Internal server error");
  auto logged = [&] {
    auto entries = errorLogEntries(defaultErrorLog().folder());
    return std::count(entries.begin(), entries.end(), entry);
  };
  const auto before = logged();
  for (const std::string target : {"/ctx/raise", "/ctx/raise?n=3"}) {
    auto r = request(port, "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "Internal server error") << target;
  }
  EXPECT_EQ(logged(), before + 2);
  EXPECT_EQ(request(port, "GET", "/ctx/abc").status, 200);
}

// Refused credentials: one stderr line per client address a minute; the next line says
// how many were refused meanwhile; every refusal counts.
TEST(CredentialsRefused, OneLineAMinutePerAddress) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::steady_clock::duration d, const char* client) {
    testing::internal::CaptureStderr();
    duna::reportCredentialsRefused(401, "POST", "/x/GetTableNames?Senha=1", client, t0 + d);
    return testing::internal::GetCapturedStderr();
  };
  const std::string counted = "srvdunapedido_http_replies_total{status=\"401\"} ";
  auto count = [&] {
    const std::string text = duna::Metrics::instance().prometheusText();
    const auto p = text.find(counted);
    return p == std::string::npos ? 0L : std::stol(text.substr(p + counted.size()));
  };
  const long before = count();
  EXPECT_EQ(at(0s, "10.0.0.1"), "srvdunapedido: 401 POST /x/GetTableNames from 10.0.0.1: credentials refused\n");
  EXPECT_EQ(at(1s, "10.0.0.1"), "");
  EXPECT_EQ(at(59s, "10.0.0.1"), "");
  EXPECT_EQ(at(2s, "10.0.0.2"), "srvdunapedido: 401 POST /x/GetTableNames from 10.0.0.2: credentials refused\n");
  EXPECT_EQ(at(61s, "10.0.0.1"),
            "srvdunapedido: 401 POST /x/GetTableNames from 10.0.0.1: credentials refused "
            "(2 more from this address since its last line)\n");
  EXPECT_EQ(at(62s, "10.0.0.1"), "");
  EXPECT_EQ(count(), before + 6);
}
