// The attachment pool against the Firebird test server: reuse, clean hand-back,
// settings as the key, dropped attachments, idle close, Pool=0.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/attachment_pool.h"
#include "db/connection.h"
#include "support/firebird_test_db.h"

using namespace duna;
using namespace duna::test;

namespace {

class AttachmentPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    db::AttachmentPool::instance().setIdleTimeout(std::chrono::minutes(1));
    db::AttachmentPool::instance().closeAll();
  }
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
  auto d = borrow();
  EXPECT_EQ(attachmentId(*d), clean);

  // A preserve-rows temporary table that another connection creates after this
  // attachment was last checked; rows left in it close the attachment.
  borrow(0)->execute("CREATE GLOBAL TEMPORARY TABLE \"Tmp sessao\" (X INTEGER) ON COMMIT PRESERVE ROWS");
  d->execute("INSERT INTO \"Tmp sessao\" VALUES (1)");
  d.reset();
  auto e = borrow();
  EXPECT_NE(attachmentId(*e), clean);
  EXPECT_EQ(e->query("SELECT COUNT(*) FROM \"Tmp sessao\"").rows.at(0).at(0).asInt64(), 0);
  // An empty one does not.
  const int64_t withEmptyTemp = attachmentId(*e);
  e.reset();
  EXPECT_EQ(attachmentId(*borrow()), withEmptyTemp);
}

TEST_F(AttachmentPoolTest, AnOpenTransactionIsCommittedBeforeTheHandBack) {
  auto a = borrow();
  a->startTransaction();
  a->execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 1)");
  a.reset();
  auto b = borrow();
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
  // The server drops every kept attachment (as a restart would).
  borrow(0)->execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  auto d = borrow();
  const int64_t replaced = attachmentId(*d);
  EXPECT_NE(replaced, first);
  d.reset();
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
    EXPECT_EQ(loan.att, nullptr);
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
  EXPECT_EQ(loan.att, nullptr);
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
