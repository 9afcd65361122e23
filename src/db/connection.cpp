#include "db/connection.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <exception>

#include "db/attachment_pool.h"
#include "db/sql_text.h"
#include "db/watchdog.h"

namespace duna::db {

using namespace Firebird;

namespace {

IMaster* master() {
  static IMaster* const m = fb_get_master_interface();
  return m;
}

IUtil* util() { return master()->getUtilInterface(); }

// The client's own text of a failure: its lines joined by "\n-".
std::string statusText(IStatus* status) {
  // The zeroed buffer and the bounded length keep the copy inside 4096 bytes even when the text
  // fills the buffer and leaves no terminator.
  char buf[4096] = {};
  util()->formatStatus(buf, sizeof buf, status);
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

// Whether the failure carries one of the codes.
bool hasCode(IStatus* status, std::initializer_list<intptr_t> codes) {
  for (const intptr_t* v = status->getErrors(); v && *v != isc_arg_end; v += (*v == isc_arg_cstring ? 3 : 2))
    if (v[0] == isc_arg_gds)
      for (intptr_t c : codes)
        if (v[1] == c) return true;
  return false;
}

// Whether the failure is another transaction's lock on the row.
bool lockConflict(IStatus* status) { return hasCode(status, {isc_lock_conflict, isc_update_conflict, isc_deadlock}); }

// Runs f, turning the client's failure into DbError with the client's message.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const FbException& e) {
    if (lockConflict(e.getStatus())) throw DbLockConflict(statusText(e.getStatus()));
    if (hasCode(e.getStatus(), {isc_already_opened})) throw DbFileInUse(statusText(e.getStatus()));
    if (hasCode(e.getStatus(), {isc_read_only_trans})) throw DbReadOnlyRefused(statusText(e.getStatus()));
    throw DbError(statusText(e.getStatus()));
  }
}

// Read committed, record versions, wait on locks (or not); read-write.
const unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                              isc_tpb_wait};
const unsigned char kTpbNoWait[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                    isc_tpb_nowait};
// Read only, read committed: the server counts it committed from its start, so one
// kept open holds no garbage back.
const unsigned char kTpbReadOnly[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                      isc_tpb_nowait};

constexpr unsigned kCharsetOctets = 1;
constexpr unsigned kCharsetUtf8 = 4;
// The most data a VARCHAR can carry: with its two-byte length in front it fills 32767 bytes.
constexpr unsigned kMaxVarchar = 32765;

// The widest character of the set, used to get a CHAR column's declared length back from its byte
// length: a UTF-8 CHAR(10) is described as 40 bytes, and 40 / 4 = 10.
unsigned bytesPerChar(unsigned charSet) {
  switch (charSet) {
    case kCharsetUtf8: return 4;
    case 3: return 3;  // UNICODE_FSS
    default: return 1;
  }
}

// CHAR values arrive padded with blanks to the byte length; keep them padded to the
// declared number of characters, as a CHAR(n) column holds them.
std::string trimCharPadding(std::string s, unsigned chars) {
  auto countChars = [](const std::string& t) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
    // characters: the two bytes of "é" add 1.
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    return n;
  };
  size_t n = countChars(s);
  // A UTF-8 CHAR(3) holding "é" arrives as 12 bytes: 2 for the letter and 10 blanks, 11 characters
  // in all. Eight blanks go and "é" with two blanks stays. A blank is one byte and one character,
  // so the count falls in step, and nothing but blanks is removed.
  while (n > chars && !s.empty() && s.back() == ' ') {
    s.pop_back();
    --n;
  }
  return s;
}

// One division by an exact power of ten gives the double nearest to the decimal value.
double scaled(int64_t v, int scale) {
  // The scale is the power of ten to apply: 12345 with scale -2 gives p = 100 and 12345 / 100 =
  // 123.45. Multiplying by 0.01 instead would bring in that constant's own rounding error.
  double p = 1;
  for (int i = 0; i < (scale < 0 ? -scale : scale); ++i) p *= 10;
  return scale < 0 ? static_cast<double>(v) / p : static_cast<double>(v) * p;
}

}  // namespace

// fb_shutdown returns 0 on success, so true means that the client library ended within the
// time-out, given in milliseconds.
bool shutdownClientLibrary(std::chrono::milliseconds timeout) {
  return fb_shutdown(static_cast<unsigned>(timeout.count()), fb_shutrsn_app_stopped) == 0;
}

// Letter case is ignored for ASCII letters. With duplicate column names the first one wins, and -1
// means no such column. Names are folded again at each call, so look an index up once before a
// loop over rows.
int ResultSet::columnIndex(std::string_view name) const {
  const std::string wanted = upperAscii(name);
  for (size_t i = 0; i < columns.size(); ++i)
    if (upperAscii(columns[i].name) == wanted) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  explicit Impl(BeforeConnect h) : hook(std::move(h)) {}
  // Frees the status alone. The attachment and the transaction are ended earlier, by close() in
  // Connection's destructor.
  ~Impl() { st.dispose(); }

  BeforeConnect hook;
  ThrowStatusWrapper st{master()->getStatus()};
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
  uint64_t generation = 0;  // bumped at each opening: statements of an older one are gone
  bool pooled = false;        // borrowed from the pool: given back at closing
  AttachmentPool::Loan loan;
  // Lent by the pool and not yet used: the first call tells whether the server still
  // has it.
  bool untried = false;
  bool doubtful = false;        // a call was cancelled or cut: the attachment is not kept
  ConnectionSettings settings;  // those of the opening
  // The read-only transaction lent with the attachment (loan.kept.reading): a plain
  // query with no transaction open reads there, and tra points to it meanwhile.
  ITransaction* reading() const { return loan.kept.reading; }
  bool inReading() const { return tra && tra == loan.kept.reading; }

  // A watch for the first call of a loan: the link is cut when the server has not
  // answered within the connect time-out.
  Watchdog::Guard watchFirstCall() {
    return Watchdog::instance().watch(
        att, Watchdog::kNever, std::chrono::steady_clock::now() + std::chrono::seconds(settings.waitSeconds()));
  }

  // The statement time limit on the calls made while the returned guard lives: the
  // server is asked to cancel at the limit, and the link is cut when it has not
  // answered the connect time-out later.
  struct Watched {
    Impl& c;
    Watchdog::Guard guard;
    // release() reports whether the watchdog had to act. The mark then stays until the next
    // open(), so that close() does not hand the pool an attachment whose last call was
    // interrupted.
    ~Watched() {
      if (guard.release()) c.doubtful = true;
    }
  };
  Watched watch() {
    const int limit = settings.statementTimeoutSeconds;
    // Without a limit or an attachment the guard is empty and the calls run unbounded.
    if (limit <= 0 || !att) return {*this, {}};
    const auto now = std::chrono::steady_clock::now();
    // With a limit of 30 s and a wait of 5 s, the cancel goes out at 30 s and the link is cut at
    // 35 s, both counted from this call.
    return {*this, Watchdog::instance().watch(att, now + std::chrono::seconds(limit),
                                              now + std::chrono::seconds(limit + settings.waitSeconds()))};
  }

  // Detaches within the connect time-out (a frozen server never answers a detach).
  void detach() {
    Watchdog::Guard guard = Watchdog::instance().watch(
        att, Watchdog::kNever, std::chrono::steady_clock::now() + std::chrono::seconds(settings.waitSeconds()));
    try {
      att->detach(&st);
    } catch (const FbException&) {
      att->release();  // a dead or cut link: let the client drop it
    }
  }

  // Rolls back without letting a client failure out, because it runs inside catch blocks where a
  // second exception would hide the first. Whatever the server answers, the connection has no
  // transaction afterwards.
  void dropTransaction() {
    if (!tra) return;
    Watched w = watch();
    try {
      tra->rollback(&st);
    } catch (const FbException&) {
      tra->release();
    }
    tra = nullptr;
  }
};

// Just stores the hook; nothing is attached before open() or the first use that needs a
// connection.
Connection::Connection(BeforeConnect hook) : impl_(std::make_unique<Impl>(std::move(hook))) {}

// A destructor must not throw, so a failed commit of the open transaction is lost here. Call
// close() first where that failure matters.
Connection::~Connection() {
  try {
    close();
  } catch (...) {
  }
}

bool Connection::connected() const { return impl_->att != nullptr; }

// A fresh attachment with the settings.
static IAttachment* attachWith(ThrowStatusWrapper& st, const ConnectionSettings& settings) {
  return guarded([&] {
    IXpbBuilder* dpb = util()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    IProvider* provider = master()->getDispatcher();
    IAttachment* att = nullptr;
    try {
      if (!settings.userName.empty()) dpb->insertString(&st, isc_dpb_user_name, settings.userName.c_str());
      if (!settings.password.empty()) dpb->insertString(&st, isc_dpb_password, settings.password.c_str());
      dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
      if (settings.connectTimeoutSeconds > 0) dpb->insertInt(&st, isc_dpb_connect_timeout, settings.connectTimeoutSeconds);
      att = provider->attachDatabase(&st, settings.database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    } catch (...) {
      dpb->dispose();
      provider->release();
      throw;
    }
    dpb->dispose();
    provider->release();
    return att;
  });
}

void Connection::open() {
  Impl& c = *impl_;
  if (c.att) return;
  ConnectionSettings settings;
  if (c.hook) c.hook(settings);
  c.pooled = settings.poolSize > 0;
  c.doubtful = false;
  c.untried = false;
  c.loan = {};
  if (c.pooled) {
    c.loan = AttachmentPool::instance().take(settings);
    c.att = c.loan.kept.att;
    c.untried = c.att != nullptr;
  }
  if (!c.att) try {
    c.att = attachWith(c.st, settings);
  } catch (...) {
    if (c.pooled) AttachmentPool::instance().giveBack(c.loan, nullptr, settings, false);
    throw;
  }
  c.settings = std::move(settings);
  ++c.generation;
}

void Connection::close() {
  Impl& c = *impl_;
  if (!c.att) return;
  std::exception_ptr failure;
  if (c.tra) {
    try {
      commit();
    } catch (...) {
      failure = std::current_exception();
      c.dropTransaction();
    }
  }
  if (c.pooled) {
    // The pool checks its session state before it lends it again; the borrower does
    // not wait for that.
    AttachmentPool::instance().giveBack(c.loan, c.att, c.settings, !failure && !c.doubtful);
  } else {
    c.detach();
  }
  c.att = nullptr;
  if (failure) std::rethrow_exception(failure);
}

// The settings of the last successful opening. They remain readable after close().
const ConnectionSettings& Connection::openedWith() const { return impl_->settings; }

void Connection::keepStatementsFor(std::string_view formats) {
  Impl& c = *impl_;
  if (!c.pooled || !c.att || c.att != c.loan.kept.att || c.loan.kept.statementsFormats == formats) return;
  releaseFixedStatements(c.loan.kept);
  c.loan.kept.statementsFormats = std::string(formats);
}

void Connection::refresh() {
  Impl& c = *impl_;
  if (!c.att || c.tra || stillThere()) return;
  if (c.pooled)
    AttachmentPool::instance().giveBack(c.loan, c.att, c.settings, false);
  else
    c.detach();
  c.att = nullptr;
}

bool Connection::inTransaction() const { return impl_->tra != nullptr; }

// Starts the transaction with the parameter block that `tpb` gives. The start is the
// first call of a loan to the server: a kept attachment that the server dropped since
// (restart, link cut) fails it, and is replaced here by a fresh attachment, once,
// before anything of the request ran; one that does not answer within the connect
// time-out fails the request with kServerSilent.
template <class Start>
void Connection::begin(Start&& start) {
  Impl& c = *impl_;
  if (c.tra) throw DbError("A transaction is already active");
  open();
  if (c.untried) {
    c.untried = false;
    bool failed = false;
    Watchdog::Guard guard = c.watchFirstCall();
    try {
      c.tra = start(c.att);
    } catch (const FbException&) {
      failed = true;
    }
    const bool silent = guard.release();
    if (!failed && !silent) return;
    if (c.tra) {  // started as the link was cut
      c.tra->release();
      c.tra = nullptr;
    }
    replaceDropped(silent);
  }
  Impl::Watched w = c.watch();
  guarded([&] { c.tra = start(c.att); });
}

void Connection::replaceDropped(bool silent) {
  Impl& c = *impl_;
  AttachmentPool& pool = AttachmentPool::instance();
  pool.discard(c.loan, c.settings, silent);
  c.att = nullptr;
  if (silent) {
    pool.giveBack(c.loan, nullptr, c.settings, false);
    throw DbError(std::string(kServerSilent) + std::to_string(c.settings.waitSeconds()) + " s");
  }
  try {
    c.att = attachWith(c.st, c.settings);
  } catch (...) {
    pool.giveBack(c.loan, nullptr, c.settings, false);
    throw;
  }
  ++c.generation;
}

bool Connection::stillThere() {
  Impl& c = *impl_;
  Watchdog::Guard guard = c.watchFirstCall();
  bool answered = true;
  try {
    const unsigned char items[] = {isc_info_attachment_id, isc_info_end};
    unsigned char buf[16] = {};
    c.att->getInfo(&c.st, sizeof items, items, sizeof buf, buf);
  } catch (const FbException&) {
    answered = false;
  }
  return !guard.release() && answered;
}

void Connection::startTransaction(LockWait wait) {
  Impl& c = *impl_;
  begin([&](IAttachment* att) {
    return wait == LockWait::NoWait ? att->startTransaction(&c.st, sizeof kTpbNoWait, kTpbNoWait)
                                    : att->startTransaction(&c.st, sizeof kTpb, kTpb);
  });
}

void Connection::startTransaction() { startTransaction(LockWait::Wait); }

void Connection::startReadOnlyTransaction() {
  Impl& c = *impl_;
  begin([&](IAttachment* att) { return att->startTransaction(&c.st, sizeof kTpbReadOnly, kTpbReadOnly); });
}

void Connection::startTransaction(int lockTimeoutSeconds) {
  Impl& c = *impl_;
  begin([&](IAttachment* att) {
    IXpbBuilder* tpb = util()->getXpbBuilder(&c.st, IXpbBuilder::TPB, kTpb, sizeof kTpb);
    try {
      tpb->insertInt(&c.st, isc_tpb_lock_timeout, lockTimeoutSeconds);
      ITransaction* tra = att->startTransaction(&c.st, tpb->getBufferLength(&c.st), tpb->getBuffer(&c.st));
      tpb->dispose();
      return tra;
    } catch (...) {
      tpb->dispose();
      throw;
    }
  });
}

void Connection::commit() {
  Impl& c = *impl_;
  if (!c.tra) return;
  Impl::Watched w = c.watch();
  // When this throws, the transaction stays set, and that lets close() and Query::inTransaction
  // roll it back.
  guarded([&] { c.tra->commit(&c.st); });
  c.tra = nullptr;
}

void Connection::rollback() {
  Impl& c = *impl_;
  if (!c.tra) return;
  ITransaction* tra = c.tra;
  // Cleared before the call, so the connection is out of the transaction even when the rollback
  // fails. The reference is then released by hand and, unlike in dropTransaction, the failure
  // reaches the caller.
  c.tra = nullptr;
  Impl::Watched w = c.watch();
  try {
    guarded([&] { tra->rollback(&c.st); });
  } catch (...) {
    tra->release();
    throw;
  }
}

void Connection::commitIfOpen() {
  if (inTransaction()) commit();
}

void Connection::execute(std::string_view sql, const Params& params) {
  Query q(*this, sql);
  q.setParams(params);
  q.execute();
}

ResultSet Connection::query(std::string_view sql, const Params& params) {
  Query q(*this, sql);
  q.setParams(params);
  q.open();
  return q.takeResult();
}

// ---------------------------------------------------------------------------------
// Query

struct Query::Parsed : ParsedSql {
  // A name used twice has one value but two markers: with names X, Y and markers X, Y, X this
  // holds 0, 1, 0.
  std::vector<size_t> markerIndex;  // index into names for each marker
};

struct Query::Prepared {
  ~Prepared() {
    if (outMeta) outMeta->release();
    if (inMeta) inMeta->release();
    if (stmt && !keptWithAttachment) stmt->release();
  }
  IStatement* stmt = nullptr;
  bool keptWithAttachment = false;  // the pool's (KeptAttachment::statements), not ours
  IMessageMetadata* inMeta = nullptr;   // as the database describes the parameters
  IMessageMetadata* outMeta = nullptr;  // as it describes the result columns
  std::vector<Column> columns;
  std::vector<unsigned char> outBuf;
  unsigned type = 0;
  uint64_t generation = 0;
};

namespace {

// Builds the input message for a single run. It needs the attachment and the transaction because
// long values are stored as blobs, created in the same transaction that executes the statement.
struct Binder {
  ThrowStatusWrapper& st;
  IAttachment* att;
  ITransaction* tra;

  // The message that carries the values, typed after the values themselves; the
  // database converts them to the parameters' own types and checks their sizes.
  IMessageMetadata* build(IMessageMetadata* described, const std::vector<const Value*>& vals,
                          std::vector<unsigned char>& buf) {
    // vals must hold a value for each described parameter, which the marker count check in
    // ensurePrepared ensures. Types are described first and values written afterwards, because the
    // offsets exist only once the metadata is complete. The caller releases the returned metadata.
    const unsigned n = described->getCount(&st);
    IMetadataBuilder* b = described->getBuilder(&st);
    IMessageMetadata* meta = nullptr;
    try {
      for (unsigned i = 0; i < n; ++i) describe(b, described, i, *vals[i]);
      meta = b->getMetadata(&st);
    } catch (...) {
      b->release();
      throw;
    }
    b->release();
    try {
      buf.assign(meta->getMessageLength(&st), 0);
      for (unsigned i = 0; i < n; ++i) write(meta, i, *vals[i], buf.data());
    } catch (...) {
      meta->release();
      throw;
    }
    return meta;
  }

  void set(IMetadataBuilder* b, unsigned i, unsigned type, unsigned length, unsigned charSet = 0) {
    // The low bit marks the parameter as nullable. The scale must be reset as well: for a
    // NUMERIC(10,2) parameter, described with scale -2, an integer 5 would otherwise be taken as
    // 0.05.
    b->setType(&st, i, type | 1);
    b->setSubType(&st, i, 0);
    b->setScale(&st, i, 0);
    b->setCharSet(&st, i, charSet);
    b->setLength(&st, i, length);
  }

  void describe(IMetadataBuilder* b, IMessageMetadata* described, unsigned i, const Value& v) {
    const unsigned dtype = described->getType(&st, i) & ~1u;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // A null has no type of its own, so it keeps the one the database described.
          if constexpr (std::is_same_v<T, std::monostate>) b->setType(&st, i, dtype | 1);
          else if constexpr (std::is_same_v<T, int32_t>) set(b, i, SQL_LONG, 4);
          else if constexpr (std::is_same_v<T, int64_t>) set(b, i, SQL_INT64, 8);
          else if constexpr (std::is_same_v<T, double>) set(b, i, SQL_DOUBLE, 8);
          else if constexpr (std::is_same_v<T, bool>) set(b, i, SQL_BOOLEAN, 1);
          else if constexpr (std::is_same_v<T, DateTime>) set(b, i, SQL_TIMESTAMP, 8);
          else if constexpr (std::is_same_v<T, std::string>) describeBytes(b, i, dtype, described, x.size(), kCharsetUtf8);
          else describeBytes(b, i, dtype, described, x.data.size(), kCharsetOctets);
        },
        v.variant());
  }

  void describeBytes(IMetadataBuilder* b, unsigned i, unsigned dtype, IMessageMetadata* described, size_t size,
                     unsigned charSet) {
    // Up to 32765 bytes go as VARCHAR even for a blob parameter and the database converts them;
    // longer data is sent as a blob of the parameter's own subtype.
    if (dtype == SQL_BLOB && size > kMaxVarchar) {
      set(b, i, SQL_BLOB, 8);
      b->setSubType(&st, i, described->getSubType(&st, i));
      return;
    }
    // Only a blob parameter can take more than that. An empty value is declared one byte long,
    // while writeBytes still records its real length of 0.
    if (size > kMaxVarchar) throw DbError("Value of " + std::to_string(size) + " bytes is too long for a parameter");
    set(b, i, SQL_VARYING, static_cast<unsigned>(size == 0 ? 1 : size), charSet);
  }

  void write(IMessageMetadata* meta, unsigned i, const Value& v, unsigned char* buf) {
    // The flag is -1 for null and 0 otherwise. A null writes nothing else, as the buffer is
    // already zeroed.
    unsigned char* p = buf + meta->getOffset(&st, i);
    *reinterpret_cast<int16_t*>(buf + meta->getNullOffset(&st, i)) = v.isNull() ? -1 : 0;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) return;
          else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>)
            std::memcpy(p, &x, sizeof x);
          else if constexpr (std::is_same_v<T, bool>) *p = x ? 1 : 0;
          else if constexpr (std::is_same_v<T, DateTime>) {
            ISC_TIMESTAMP ts;
            ts.timestamp_date = util()->encodeDate(x.year, x.month, x.day);
            // The fraction is in ten-thousandths of a second, the unit Firebird's time encoding
            // uses: half a second is 5000.
            ts.timestamp_time = util()->encodeTime(x.hour, x.minute, x.second, x.fraction);
            std::memcpy(p, &ts, sizeof ts);
          } else if constexpr (std::is_same_v<T, std::string>) writeBytes(meta, i, p, x);
          else writeBytes(meta, i, p, x.data);
        },
        v.variant());
  }

  void writeBytes(IMessageMetadata* meta, unsigned i, unsigned char* p, const std::string& data) {
    if ((meta->getType(&st, i) & ~1u) == SQL_BLOB) {
      ISC_QUAD id;
      IBlob* blob = att->createBlob(&st, tra, &id, 0, nullptr);
      try {
        // A segment's length is limited to 16 bits, so the data goes in pieces: 70000 bytes become
        // 32768, 32768 and 4464. Empty data writes no segment.
        for (size_t pos = 0; pos < data.size(); pos += 32768) {
          const size_t len = std::min<size_t>(32768, data.size() - pos);
          blob->putSegment(&st, static_cast<unsigned>(len), data.data() + pos);
        }
        blob->close(&st);
      } catch (...) {
        // A successful close frees the blob interface; after a failure the reference has to be
        // released here.
        blob->release();
        throw;
      }
      std::memcpy(p, &id, sizeof id);
      return;
    }
    // The cast loses nothing: describeBytes let at most 32765 bytes through as VARCHAR and gave
    // the field that much room.
    const uint16_t len = static_cast<uint16_t>(data.size());
    std::memcpy(p, &len, sizeof len);
    std::memcpy(p + sizeof len, data.data(), len);
  }
};

std::string readBlob(ThrowStatusWrapper& st, IAttachment* att, ITransaction* tra, ISC_QUAD id, const ValueLimit& limit) {
  std::string out;
  IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
  try {
    char buf[32768];
    for (;;) {
      unsigned got = 0;
      const int r = blob->getSegment(&st, sizeof buf, buf, &got);
      if (r == IStatus::RESULT_NO_DATA) break;
      if (got > limit.bytes - out.size()) throw DbError(limit.message);
      out.append(buf, got);
    }
    blob->close(&st);
  } catch (...) {
    blob->release();
    throw;
  }
  return out;
}

Value readValue(ThrowStatusWrapper& st, IAttachment* att, ITransaction* tra, const Column& col, const unsigned char* p,
                const ValueLimit& limit) {
  switch (col.type) {
    case SQL_SHORT: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return col.scale ? Value(scaled(v, col.scale)) : Value(static_cast<int32_t>(v));
    }
    case SQL_LONG: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return col.scale ? Value(scaled(v, col.scale)) : Value(v);
    }
    case SQL_INT64: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      return col.scale ? Value(scaled(v, col.scale)) : Value(v);
    }
    case SQL_FLOAT: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return Value(static_cast<double>(v));
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return Value(v);
    }
    case SQL_BOOLEAN: return Value(*p != 0);
    case SQL_TEXT: {
      std::string s(reinterpret_cast<const char*>(p), col.length);
      if (col.charSet == kCharsetOctets) return Value(Bytes{std::move(s)});
      return Value(trimCharPadding(std::move(s), col.length / bytesPerChar(col.charSet)));
    }
    case SQL_VARYING: {
      uint16_t len;
      std::memcpy(&len, p, sizeof len);
      std::string s(reinterpret_cast<const char*>(p + sizeof len), len);
      if (col.charSet == kCharsetOctets) return Value(Bytes{std::move(s)});
      return Value(std::move(s));
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: {
      DateTime t;
      ISC_DATE date = 0;
      ISC_TIME time = 0;
      if (col.type == SQL_TIMESTAMP) {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, p, sizeof ts);
        date = ts.timestamp_date;
        time = ts.timestamp_time;
      } else if (col.type == SQL_TYPE_DATE) {
        std::memcpy(&date, p, sizeof date);
      } else {
        std::memcpy(&time, p, sizeof time);
      }
      unsigned y, mo, d, h, mi, s, f;
      if (col.type != SQL_TYPE_TIME) {
        util()->decodeDate(date, &y, &mo, &d);
        t.year = static_cast<int>(y);
        t.month = static_cast<int>(mo);
        t.day = static_cast<int>(d);
      }
      util()->decodeTime(time, &h, &mi, &s, &f);
      t.hour = static_cast<int>(h);
      t.minute = static_cast<int>(mi);
      t.second = static_cast<int>(s);
      t.fraction = static_cast<int>(f);
      return Value(t);
    }
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, p, sizeof id);
      std::string data = readBlob(st, att, tra, id, limit);
      if (col.subType == 1) return Value(std::move(data));
      return Value(Bytes{std::move(data)});
    }
    case SQL_NULL: return Value();
    default: throw DbError("Column " + col.name + " has a type that cannot be read (" + std::to_string(col.type) + ")");
  }
}

}  // namespace

Query::Query(Connection& conn, std::string_view sql) : conn_(conn) { setSql(sql); }

// Defined here because Parsed and Prepared, which the query owns, are complete types only in this
// file.
Query::~Query() = default;

void Query::setSql(std::string_view sql) {
  sql_ = std::string(sql);
  auto parsed = std::make_unique<Parsed>();
  static_cast<ParsedSql&>(*parsed) = parseNamedParams(sql);
  for (const auto& m : parsed->markers)
    parsed->markerIndex.push_back(
        static_cast<size_t>(std::find(parsed->names.begin(), parsed->names.end(), m) - parsed->names.begin()));
  parsed_ = std::move(parsed);
  // New text starts from nothing: earlier values, the prepared statement and the results are
  // dropped, even if the text is the same as before.
  values_.assign(parsed_->names.size(), Value());
  assigned_.assign(parsed_->names.size(), false);
  prepared_.reset();
  result_ = {};
  rowsAffected_.reset();
  ran_ = false;
}

const std::vector<std::string>& Query::paramNames() const { return parsed_->names; }

bool Query::hasParam(std::string_view name) const {
  const std::string key = upperAscii(name);
  return std::find(parsed_->names.begin(), parsed_->names.end(), key) != parsed_->names.end();
}

void Query::setParam(std::string_view name, Value value) {
  const std::string key = upperAscii(name);
  // Names are matched in upper case. Giving a value leaves the prepared statement valid, since
  // Binder types the values anew for each run.
  const auto it = std::find(parsed_->names.begin(), parsed_->names.end(), key);
  if (it == parsed_->names.end()) throw DbError("Parameter [" + key + "] not found");
  const size_t i = static_cast<size_t>(it - parsed_->names.begin());
  values_[i] = std::move(value);
  // An explicit null counts as assigned; run() refuses only parameters that were not set at all.
  assigned_[i] = true;
}

void Query::setParams(const Params& params) {
  for (const auto& [name, value] : params) setParam(name, value);
}

// Keeps the text and the parameter values, so the query can run again after being prepared anew.
void Query::close() {
  prepared_.reset();
  result_ = {};
  rowsAffected_.reset();
  ran_ = false;
}

int64_t Query::rowsAffected() {
  if (!rowsAffected_) {
    // The count is asked of the statement on first use and then remembered. A query that has not
    // run, or whose connection was closed or reopened before the first ask, reports 0.
    if (!ran_ || !prepared_ || !conn_.connected() || prepared_->generation != conn_.impl_->generation) return 0;
    rowsAffected_ = guarded([&] { return static_cast<int64_t>(prepared_->stmt->getAffectedRecords(&conn_.impl_->st)); });
  }
  return *rowsAffected_;
}

// A SELECT run this way opens its cursor and closes it without fetching a row.
void Query::execute() { run(false); }

void Query::open() { run(true); }

// Rows go to the sink one by one; the query's own result then holds the columns but no rows.
void Query::open(RowSink& sink) { run(true, &sink); }

void Query::openFirst() { run(true, nullptr, 1); }

void Query::limitValues(size_t bytes, std::string message) { valueLimit_ = {bytes, std::move(message)}; }

// Prepares the text on the connection's attachment, in its open transaction, unless it
// is prepared there already. Statements that would end or start a transaction are
// refused: the connection owns its transactions.
void Query::ensurePrepared(ITransaction* tra) {
  Connection::Impl& c = *conn_.impl_;
  ThrowStatusWrapper& st = c.st;
  if (!prepared_ || prepared_->generation != c.generation) {
    prepared_.reset();
    auto p = std::make_unique<Prepared>();
    p->generation = c.generation;
    // A fixed text of the server's own, in a transaction of the request on the loan's
    // attachment: prepared once for the attachment and kept with it.
    auto* keptList = keepWithAttachment_ && c.pooled && c.att == c.loan.kept.att && c.tra && !c.inReading() && !tra
                         ? &c.loan.kept.statements
                         : nullptr;
    if (keptList) {
      for (const auto& [text, stmt] : *keptList)
        if (text == parsed_->text) p->stmt = stmt;
    }
    if (!p->stmt) {
      p->stmt = c.att->prepare(&st, tra ? tra : c.tra, 0, parsed_->text.c_str(), SQL_DIALECT_V6,
                               IStatement::PREPARE_PREFETCH_METADATA);
      if (keptList) keptList->emplace_back(parsed_->text, p->stmt);
    }
    p->keptWithAttachment = keptList != nullptr;
    p->type = p->stmt->getType(&st);
    if (p->type == isc_info_sql_stmt_start_trans || p->type == isc_info_sql_stmt_commit ||
        p->type == isc_info_sql_stmt_rollback)
      throw TransactionControlRefused(std::string(kTransactionControlRefused));
    p->inMeta = p->stmt->getInputMetadata(&st);
    p->outMeta = p->stmt->getOutputMetadata(&st);
    const unsigned nin = p->inMeta->getCount(&st);
    if (nin != parsed_->markers.size())
      throw DbError("The statement has " + std::to_string(nin) + " parameter markers, " +
                    std::to_string(parsed_->markers.size()) + " of them named");
    const unsigned nout = p->outMeta->getCount(&st);
    for (unsigned i = 0; i < nout; ++i) {
      Column col;
      col.name = p->outMeta->getAlias(&st, i);
      col.relation = p->outMeta->getRelation(&st, i);
      col.field = p->outMeta->getField(&st, i);
      col.type = p->outMeta->getType(&st, i) & ~1u;
      col.subType = p->outMeta->getSubType(&st, i);
      col.length = p->outMeta->getLength(&st, i);
      col.scale = p->outMeta->getScale(&st, i);
      col.nullable = p->outMeta->isNullable(&st, i);
      col.charSet = p->outMeta->getCharSet(&st, i);
      p->columns.push_back(std::move(col));
    }
    p->outBuf.assign(p->outMeta->getMessageLength(&st), 0);
    prepared_ = std::move(p);
  }
}

bool Query::preparedForReading() {
  Connection::Impl& c = *conn_.impl_;
  ITransaction* const reading = c.reading();
  if (!reading) return false;
  if (!prepared_ || prepared_->generation != c.generation) {
    c.loan.kept.readingUsed = true;
    if (c.untried) {
      // The first call of the loan: one that the server dropped is replaced.
      c.untried = false;
      std::exception_ptr failure;
      bool silent = false;
      {
        Watchdog::Guard guard = c.watchFirstCall();
        try {
          ensurePrepared(reading);
        } catch (const FbException&) {
          failure = std::current_exception();
        }
        silent = guard.release();
      }
      if (silent || (failure && !conn_.stillThere())) {
        prepared_.reset();
        conn_.replaceDropped(silent);
        return false;
      }
      if (failure) guarded([&] { std::rethrow_exception(failure); });
    } else {
      Connection::Impl::Watched watched = c.watch();
      guarded([&] { ensurePrepared(reading); });
    }
  }
  return prepared_->type == isc_info_sql_stmt_select;
}

// Runs `work` on the open connection, in its open transaction or in one of its own
// committed after the work (rolled back when the work fails), under the statement
// time limit. With `mayRead` and no transaction open, a statement that Firebird
// prepares as a plain SELECT runs in the read-only transaction lent with the
// attachment instead (no start, no commit on the way); one that writes all the same
// (a selectable procedure that inserts) is refused there with nothing done, and the
// whole work runs again in a transaction of its own.
template <class F>
void Query::inTransaction(F&& work, bool mayRead) {
  conn_.open();
  Connection::Impl& c = *conn_.impl_;
  if (!c.tra && mayRead && preparedForReading()) {
    c.tra = c.reading();
    try {
      {
        Connection::Impl::Watched watched = c.watch();
        guarded(work);
      }
      c.tra = nullptr;
      return;
    } catch (const DbReadOnlyRefused&) {
      c.tra = nullptr;
    } catch (...) {
      c.tra = nullptr;
      throw;
    }
  }
  const bool ownTransaction = c.tra == nullptr;
  if (ownTransaction) conn_.startTransaction();
  try {
    {
      Connection::Impl::Watched watched = c.watch();
      guarded(work);
    }
    if (ownTransaction) conn_.commit();
  } catch (...) {
    if (ownTransaction) c.dropTransaction();
    throw;
  }
}

void Query::prepare() {
  conn_.open();
  Connection::Impl& c = *conn_.impl_;
  if (!c.tra && c.reading()) {
    preparedForReading();
    if (prepared_) return;
  }
  inTransaction([&] { ensurePrepared(); });
}

// False as long as the statement is not prepared, whatever its text.
bool Query::changesMetadata() const { return prepared_ && prepared_->type == isc_info_sql_stmt_ddl; }

void Query::run(bool fetch, RowSink* sink, size_t maxRows) {
  for (size_t i = 0; i < assigned_.size(); ++i)
    if (!assigned_[i]) throw DbError("Parameter [" + parsed_->names[i] + "] has no value");
  rowsAffected_.reset();
  ran_ = false;
  bool begun = false;  // the sink has had the columns: a run refused in the read-only transaction starts over
  inTransaction([&] {
      Connection::Impl& c = *conn_.impl_;
      ThrowStatusWrapper& st = c.st;
      ensurePrepared();
      Prepared& p = *prepared_;
      result_ = {};
      result_.columns = p.columns;
      if (sink && begun && !sink->restart())
        throw DbError("The query writes to the database, and what it handed on cannot be taken back: it was not run");
      begun = true;
      if (sink) sink->columns(p.columns);

      std::vector<const Value*> vals;
      vals.reserve(parsed_->markerIndex.size());
      for (size_t idx : parsed_->markerIndex) vals.push_back(&values_[idx]);
      std::vector<unsigned char> inBuf;
      Binder binder{st, c.att, c.tra};
      IMessageMetadata* inMeta = binder.build(p.inMeta, vals, inBuf);

      // Where each column's value and null flag stand in the fetched message.
      std::vector<std::pair<unsigned, unsigned>> offsets;
      offsets.reserve(p.columns.size());
      for (unsigned i = 0; i < p.columns.size(); ++i)
        offsets.emplace_back(p.outMeta->getOffset(&st, i), p.outMeta->getNullOffset(&st, i));
      Row streamed;
      auto readRow = [&] {
        Row fresh;
        Row& row = sink ? streamed : fresh;
        row.resize(p.columns.size());
        const unsigned char* base = p.outBuf.data();
        for (unsigned i = 0; i < p.columns.size(); ++i) {
          if (*reinterpret_cast<const int16_t*>(base + offsets[i].second))
            row[i] = Value();
          else
            row[i] = readValue(st, c.att, c.tra, p.columns[i], base + offsets[i].first, valueLimit_);
        }
        if (sink)
          sink->row(row);
        else
          result_.rows.push_back(std::move(row));
      };

      try {
        if (p.type == isc_info_sql_stmt_select || p.type == isc_info_sql_stmt_select_for_upd) {
          IResultSet* rs = p.stmt->openCursor(&st, c.tra, inMeta, inBuf.data(), p.outMeta, 0);
          try {
            for (size_t fetched = 0; fetch && fetched < maxRows; ++fetched) {
              if (rs->fetchNext(&st, p.outBuf.data()) != IStatus::RESULT_OK) break;
              readRow();
            }
            rs->close(&st);
          } catch (...) {
            rs->release();
            throw;
          }
        } else {
          const bool hasOutput = !p.columns.empty();
          p.stmt->execute(&st, c.tra, inMeta, inBuf.data(), hasOutput ? p.outMeta : nullptr,
                          hasOutput ? p.outBuf.data() : nullptr);
          if (fetch && hasOutput) readRow();
        }
        ran_ = true;
      } catch (...) {
        inMeta->release();
        throw;
      }
      inMeta->release();
  }, fetch);
}

}  // namespace duna::db
