/*
 * Checks how showBalloon shortens its texts and where it delivers them. The sink is shared by the
 * whole process, so a test that installs one over its own locals clears it again before they go
 * out of scope. Without a sink the balloon becomes one line on stderr, which a helper redirects to
 * a file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "host/balloon.h"
#include "support/temp_dir.h"

using namespace duna;

namespace {

struct Shown {
  std::string title, text;
  BalloonIcon icon;
  int timeoutMs;
};

// Captures what the program writes to stderr while it lives.
class StderrCapture {
 public:
  // Flushing first sends earlier output to its old destination; saved_ keeps that destination for
  // the destructor.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    // Descriptor 2 refers to the file by itself now, so closing f does not undo the redirection.
    std::fclose(f);
  }
  std::string text() {
    std::fflush(stderr);
    return test::readAll(file_);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  // Declared before file_, whose path is built from it.
  test::TempDir dir_;
  std::string file_ = (dir_ / "stderr.txt").string();
  int saved_;
};

}  // namespace

TEST(Balloon, CutsTitleAndTextByCharacters) {
  std::vector<Shown> shown;
  setBalloonSink([&](const std::string& t, const std::string& m, BalloonIcon i, int ms) { shown.push_back({t, m, i, ms}); });
  const std::string a300(300, 'a');
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA7";  // 300 times "ç", two bytes each
  showBalloon(a300, a300, BalloonIcon::Error, 60000);
  showBalloon(accents, accents, BalloonIcon::Warning, 5);
  showBalloon("Falha", "curto", BalloonIcon::Info, 1000);
  setBalloonSink({});

  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, std::string(63, 'a'));
  EXPECT_EQ(shown[0].text, std::string(255, 'a'));
  EXPECT_EQ(shown[0].icon, BalloonIcon::Error);
  EXPECT_EQ(shown[0].timeoutMs, 60000);
  // 63 characters are 126 bytes here; a cut by bytes would split a "ç" at byte 63.
  EXPECT_EQ(shown[1].title, accents.substr(0, 63 * 2));  // no character split
  EXPECT_EQ(shown[1].text, accents.substr(0, 255 * 2));
  EXPECT_EQ(shown[2].title, "Falha");
  EXPECT_EQ(shown[2].text, "curto");
}

TEST(Balloon, GoesToStderrWithoutSink) {
  StderrCapture capture;
  setBalloonSink({});
  showBalloon("Falha ao Imprimir Itens", "Impressora X n\xC3\xA3o encontrada", BalloonIcon::Error, 60000);
  EXPECT_EQ(capture.text(), "[balloon error] Falha ao Imprimir Itens: Impressora X n\xC3\xA3o encontrada\n");
}

TEST(Balloon, CallsFromManyThreadsAllArrive) {
  std::mutex m;
  std::vector<std::string> texts;
  setBalloonSink([&](const std::string&, const std::string& text, BalloonIcon, int) {
    // Eight threads call the sink at once, so the vector needs the lock.
    std::lock_guard lock(m);
    texts.push_back(text);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) showBalloon("t", std::to_string(t * 100 + i), BalloonIcon::Error, 1);
    });
  for (auto& th : threads) th.join();
  setBalloonSink({});
  // 8 threads with 50 calls each; after the join no lock is needed.
  EXPECT_EQ(texts.size(), 400u);
}
