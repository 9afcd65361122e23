// The attachment pool against the Firebird test server: reuse, clean hand-back (the
// checker's shared check, many borrowers at once), settings as the key, dropped and
// frozen attachments, idle close, Pool=0.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "db/attachment_pool.h"
#include "db/connection.h"
#include "support/firebird_test_db.h"
#include "support/private_firebird.h"

using namespace duna;
using namespace duna::test;

namespace {

class AttachmentPoolTest : public ::testing::Test {
 protected:
  // The database's own set-up gave its attachment back: the tests start from it.
  void SetUp() override { checked(); }
  void TearDown() override {
    db::AttachmentPool::instance().setIdleTimeout(std::chrono::minutes(1));
    db::AttachmentPool::instance().closeAll();
  }
  // The attachments that came back are through their check: a borrower now gets one
  // of them (or none, when none was clean) instead of attaching beside them.
  static void checked() { db::AttachmentPool::instance().waitForChecks(); }
  // A connection as a request module makes it: settings read at its opening.
  std::unique_ptr<db::Connection> borrow(int poolSize = 8, const TestDatabase* on = nullptr) {
    const TestDatabase* d = on ? on : &database;
    return std::make_unique<db::Connection>([d, poolSize](db::ConnectionSettings& s) {
      s = d->settings();
      s.poolSize = poolSize;
    });
  }
  static int64_t attachmentId(db::Connection& c) {
    return c.query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0).at(0).asInt64();
  }
  // Attachments to the test database, as another attachment sees them.
  int64_t attachmentsOpen() {
    auto observer = borrow(0);
    return observer->query("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                           "AND MON$SYSTEM_FLAG = 0").rows.at(0).at(0).asInt64();
  }

  TestDatabase database;
};

TEST_F(AttachmentPoolTest, ReusesAnAttachmentAndPoolZeroAttachesAfresh) {
  auto a = borrow();
  const int64_t first = attachmentId(*a);
  a.reset();
  EXPECT_EQ(db::AttachmentPool::instance().idleCount(), 1u);
  checked();
  auto b = borrow();
  EXPECT_EQ(attachmentId(*b), first);
  b.reset();

  db::AttachmentPool::instance().closeAll();
  auto c = borrow(0);
  const int64_t third = attachmentId(*c);
  c.reset();
  EXPECT_EQ(db::AttachmentPool::instance().idleCount(), 0u);
  EXPECT_EQ(attachmentsOpen(), 0);
  auto d = borrow(0);
  EXPECT_NE(attachmentId(*d), third);
}

TEST_F(AttachmentPoolTest, SessionStateIsNotHandedOn) {
  // Context variables, set plainly, by dynamic SQL built at run time, and by a
  // procedure whose text the statement does not show.
  borrow(0)->execute("CREATE PROCEDURE MARCA AS DECLARE X INTEGER; BEGIN "
                     "X = RDB$SET_CONTEXT('USER_SESSION', 'CLIENTE', '7'); END");
  for (const char* sql : {"SELECT RDB$SET_CONTEXT('USER_SESSION', 'CLIENTE', '42') FROM RDB$DATABASE",
                          "EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN EXECUTE STATEMENT 'SELECT RDB$SET' || "
                          "'_CONTEXT(''USER_SESSION'', ''CLIENTE'', ''8'') FROM RDB$DATABASE' INTO X; END",
                          "EXECUTE PROCEDURE MARCA"}) {
    SCOPED_TRACE(sql);
    auto a = borrow();
    const int64_t first = attachmentId(*a);
    a->query(sql);
    a.reset();
    checked();
    auto b = borrow();
    EXPECT_NE(attachmentId(*b), first);
    EXPECT_TRUE(b->query("SELECT RDB$GET_CONTEXT('USER_SESSION', 'CLIENTE') FROM RDB$DATABASE").rows.at(0).at(0).isNull());
    b.reset();
    EXPECT_EQ(attachmentsOpen(), 1);  // the dirty one was closed, b's is kept
  }

  // Statements that left nothing behind: the attachment is kept.
  auto c = borrow();
  const int64_t clean = attachmentId(*c);
  c->query("SELECT COUNT(*) FROM ACADPROD");
  c.reset();
  checked();
  auto d = borrow();
  EXPECT_EQ(attachmentId(*d), clean);

  // A preserve-rows temporary table that another connection creates after this
  // attachment was last checked; rows left in it close the attachment.
  borrow(0)->execute("CREATE GLOBAL TEMPORARY TABLE \"Tmp sessao\" (X INTEGER) ON COMMIT PRESERVE ROWS");
  d->execute("INSERT INTO \"Tmp sessao\" VALUES (1)");
  d.reset();
  checked();
  auto e = borrow();
  EXPECT_NE(attachmentId(*e), clean);
  EXPECT_EQ(e->query("SELECT COUNT(*) FROM \"Tmp sessao\"").rows.at(0).at(0).asInt64(), 0);
  // An empty one does not.
  const int64_t withEmptyTemp = attachmentId(*e);
  e.reset();
  checked();
  EXPECT_EQ(attachmentId(*borrow()), withEmptyTemp);
}

TEST_F(AttachmentPoolTest, AnOpenTransactionIsCommittedBeforeTheHandBack) {
  auto a = borrow();
  a->startTransaction();
  const int64_t first = attachmentId(*a);
  a->execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 1)");
  a.reset();
  checked();
  auto b = borrow();
  EXPECT_EQ(attachmentId(*b), first);
  EXPECT_FALSE(b->inTransaction());
  EXPECT_EQ(b->query("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION")
                .rows.at(0).at(0).asInt64(), 1);  // only the one of this query
  EXPECT_EQ(b->query("SELECT MST_PROX FROM ACADMEST").rows.at(0).at(0).asInt64(), 1);
}

TEST_F(AttachmentPoolTest, OtherSettingsCloseTheAttachmentsOfTheOldOnes) {
  TestDatabase other;
  auto a = borrow();
  attachmentId(*a);
  a.reset();
  EXPECT_EQ(attachmentsOpen(), 1);
  checked();
  auto b = borrow(8, &other);
  b->query("SELECT 1 FROM RDB$DATABASE");
  EXPECT_EQ(attachmentsOpen(), 0);  // the first database's attachment went
  b.reset();
  db::AttachmentPool::instance().closeAll();
}

TEST_F(AttachmentPoolTest, ADroppedAttachmentIsReplacedBeforeTheFirstStatement) {
  auto a = borrow();
  const int64_t first = attachmentId(*a);
  a.reset();
  auto b = borrow();  // a second kept one
  auto c = borrow();
  attachmentId(*b);
  attachmentId(*c);
  b.reset();
  c.reset();
  checked();
  EXPECT_GE(db::AttachmentPool::instance().idleCount(), 2u);
  // The server drops every kept attachment (as a restart would).
  borrow(0)->execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  auto d = borrow();
  const int64_t replaced = attachmentId(*d);
  EXPECT_NE(replaced, first);
  d.reset();
  checked();
  EXPECT_EQ(db::AttachmentPool::instance().idleCount(), 1u);
}

TEST_F(AttachmentPoolTest, IdleAttachmentsClose) {
  db::AttachmentPool::instance().setIdleTimeout(std::chrono::milliseconds(300));
  auto a = borrow();
  attachmentId(*a);
  a.reset();
  EXPECT_EQ(db::AttachmentPool::instance().idleCount(), 1u);
  for (int i = 0; i < 50 && db::AttachmentPool::instance().idleCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(db::AttachmentPool::instance().idleCount(), 0u);
  EXPECT_EQ(attachmentsOpen(), 0);
}

TEST_F(AttachmentPoolTest, AtMostPoolAttachmentsStayOpen) {
  std::vector<std::unique_ptr<db::Connection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(borrow(2));
    attachmentId(*held.back());
  }
  held.clear();
  EXPECT_EQ(db::AttachmentPool::instance().idleCount(), 2u);
  EXPECT_EQ(attachmentsOpen(), 2);
}

// Borrowers at once, some of them leaving context variables or temporary rows behind:
// the checker looks at several attachments together, and none of that state is ever
// seen by the next borrower, while the clean attachments are lent again.
TEST_F(AttachmentPoolTest, ManyBorrowersAtOnceNeverSeeAnotherOnesSessionState) {
  borrow(0)->execute("CREATE GLOBAL TEMPORARY TABLE TMP_LINHAS (X INTEGER) ON COMMIT PRESERVE ROWS");
  constexpr int kThreads = 12, kRounds = 30;
  std::atomic<int> stateSeen{0}, borrows{0};
  std::mutex idsMutex;
  std::set<int64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto c = borrow(4);
        const auto row = c->query("SELECT CURRENT_CONNECTION, RDB$GET_CONTEXT('USER_SESSION', 'DONO'), "
                                  "(SELECT COUNT(*) FROM TMP_LINHAS) FROM RDB$DATABASE").rows.at(0);
        if (!row[1].isNull() || row[2].asInt64() != 0) ++stateSeen;
        {
          std::lock_guard lock(idsMutex);
          ids.insert(row[0].asInt64());
        }
        if ((t + r) % 10 == 0)
          c->query("SELECT RDB$SET_CONTEXT('USER_SESSION', 'DONO', '" + std::to_string(t) + "') FROM RDB$DATABASE");
        else if ((t + r) % 10 == 5)
          c->execute("INSERT INTO TMP_LINHAS VALUES (1)");
        ++borrows;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stateSeen, 0);
  EXPECT_LT(ids.size(), static_cast<size_t>(borrows / 2));  // 1 in 5 left state: the rest were reused
}

// Giving an attachment back does not wait for its check: with the server frozen right
// after the request's commit, the hand-back returns at once; the check then meets the
// silent server, nothing is kept, and once it runs again a fresh attachment serves.
TEST(AttachmentPoolFrozen, TheHandBackDoesNotWaitForTheCheckAndASilentCheckKeepsNothing) {
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  auto settings = database.settings();
  settings.connectTimeoutSeconds = 2;
  auto& pool = db::AttachmentPool::instance();
  db::Connection conn([&](db::ConnectionSettings& s) { s = settings; });
  const int64_t first = conn.query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0).at(0).asInt64();
  pool.closeAll();  // the database's set-up gave one back: only conn's is left
  fb.run("freeze");
  const auto start = std::chrono::steady_clock::now();
  conn.close();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  pool.waitForChecks();
  EXPECT_EQ(pool.idleCount(), 0u);
  fb.run("thaw");
  EXPECT_NE(conn.query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0).at(0).asInt64(), first);
  conn.close();
  pool.closeAll();
}

// A borrower waits for a kept attachment while another request brings edited settings:
// neither loan may stay counted once both are back.
TEST_F(AttachmentPoolTest, LoansDoNotDriftWhenTheSettingsChangeWhileABorrowerWaits) {
  TestDatabase other;
  auto& pool = db::AttachmentPool::instance();
  for (int round = 0; round < 3; ++round) {
    auto a = borrow(1);
    attachmentId(*a);  // the one kept attachment is lent
    std::unique_ptr<db::Connection> waiting;
    std::thread waiter([&] {
      waiting = borrow(1);
      attachmentId(*waiting);  // waits up to kBorrowWait, then attaches an extra one
    });
    std::this_thread::sleep_for(db::AttachmentPool::kBorrowWait / 3);
    auto b = borrow(1, &other);
    attachmentId(*b);
    waiter.join();
    a.reset();
    waiting.reset();
    b.reset();
    EXPECT_EQ(pool.lentCount(), 0u);
  }
}

// The end of the program: the reaper thread is joined and every kept attachment is
// detached.
TEST_F(AttachmentPoolTest, ShutdownJoinsTheReaperAndDetachesWhatIsKept) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  db::AttachmentPool::instance().closeAll();
  EXPECT_EQ(attachmentsOpen(), 0);  // and the process's own watchdog runs
  db::Watchdog watchdog;
  db::AttachmentPool pool(watchdog);
  const auto settings = database.settings();
  std::vector<db::AttachmentPool::Loan> loans;
  for (int i = 0; i < 2; ++i) loans.push_back(pool.take(settings));
  // Attach two by hand as a borrower would, and give them back.
  long before = 0;
  for (auto& loan : loans) {
    EXPECT_EQ(loan.kept.att, nullptr);
    Firebird::IMaster* master = Firebird::fb_get_master_interface();
    Firebird::ThrowStatusWrapper st(master->getStatus());
    auto* dpb = master->getUtilInterface()->getXpbBuilder(&st, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, settings.userName.c_str());
    dpb->insertString(&st, isc_dpb_password, settings.password.c_str());
    auto* provider = master->getDispatcher();
    auto* att = provider->attachDatabase(&st, settings.database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    dpb->dispose();
    provider->release();
    st.dispose();
    if (!before) before = threads();
    pool.giveBack(loan, att, settings);
  }
  EXPECT_EQ(pool.idleCount(), 2u);
  EXPECT_EQ(attachmentsOpen(), 2);
  EXPECT_GT(threads(), before);  // the reaper
  pool.shutdown();
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(attachmentsOpen(), 0);
  EXPECT_LE(threads(), before);
  // Nothing is kept afterwards.
  auto loan = pool.take(settings);
  EXPECT_EQ(loan.kept.att, nullptr);
  pool.giveBack(loan, nullptr, settings);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(AttachmentPoolTest, AKeptConnectionReconnectsAfterADrop) {
  db::Connection kept([this](db::ConnectionSettings& s) { s = database.settings(); });
  const int64_t first = attachmentId(kept);
  borrow(0)->execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  kept.refresh();
  EXPECT_NE(attachmentId(kept), first);
}

}  // namespace
