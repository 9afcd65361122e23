#include "orders/post_pedido.h"

#include <algorithm>
#include <ctime>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/error_log.h"
#include "base/text_codec.h"
#include "base/timed_mutex.h"
#include "base/metrics.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "orders/order_record.h"
#include "orders/order_signature.h"

namespace duna::orders {

namespace {

// Held from the allocation of a batch's first code to the commit of the batch, so that
// the batches of this process never share a code nor meet on the counter row. Taken
// once the batch's attachment is open, and waited for no longer than a batch may wait
// on the database's own locks.
TimedMutex& codeLock() {
  static TimedMutex lock;
  return lock;
}

db::DateTime today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return db::DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// A value of the batch that cannot be read as its column is used: the reading's
// message, then where the value stands, so that an integrator can find the row.
class UnreadableValue : public std::runtime_error {
 public:
  UnreadableValue(const std::string& message, const std::string& where) : std::runtime_error(message + "\r\n" + where) {}
};

// Another attachment committed an order under the code just allocated.
bool codeTaken(const db::DbError& e) {
  const std::string_view m = e.what();
  return m.find("violation of PRIMARY or UNIQUE KEY constraint") != std::string_view::npos &&
         m.find("on table \"OSPEDIDO\"") != std::string_view::npos;
}

// Another server's transaction recorded the same order and committed meanwhile.
bool recordTaken(const db::DbError& e) {
  const std::string_view m = e.what();
  return m.find("violation of PRIMARY or UNIQUE KEY constraint") != std::string_view::npos &&
         m.find("on table \"" + std::string(kRecordTable) + "\"") != std::string_view::npos;
}

// Nothing of the batch was committed and another writer caused the failure: the counter
// row (or a record of a stored order) was updated by another transaction (update
// conflict, deadlock), the code was taken again after every re-allocation, or the
// order's record was made by another transaction and then went again.
bool worthRetrying(const db::DbError& e) {
  const std::string_view m = e.what();
  return m.find("update conflicts with concurrent update") != std::string_view::npos ||
         m.find("deadlock") != std::string_view::npos || codeTaken(e) || recordTaken(e);
}

// A short pause that grows with the attempts; the random part keeps two processes
// that met once from meeting again at the same moment.
std::chrono::milliseconds retryPause(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  return std::chrono::milliseconds(20 * attempt + static_cast<int>(random() % 30));
}

void rollbackQuietly(db::Connection& conn) {
  try {
    conn.rollback();
  } catch (...) {
    // The failure that made us roll back is the one to report.
  }
}

// One batch: the three tables and the statements of a call, kept prepared from order
// to order (and, on a pooled attachment, with the attachment for the next batches).
class Batch {
 public:
  Batch(db::Connection& conn, const db::LogWriter& log, const CodeAllocator& allocate, int repeatDays)
      : conn_(conn),
        log_(log),
        allocate_(allocate),
        repeatDays_(repeatDays),
        orderInsert_(conn, kOrderInsert),
        productLookup_(conn, kProductLookup),
        itemInsert_(conn, kItemInsert),
        recordInsert_(conn, kRecordInsert),
        recordLookup_(conn, kRecordLookup),
        recordRenew_(conn, kRecordRenew),
        counterTake_(conn, kCounterTake),
        counterUpdate_(conn, kCounterUpdate) {
    for (db::Query* q : {&orderInsert_, &productLookup_, &itemInsert_, &recordInsert_, &recordLookup_, &recordRenew_,
                         &counterTake_, &counterUpdate_})
      q->keepWithAttachment();
    mapping_.addField({.name = "CODIGO_ANTIGO", .type = DataType::Integer});
    mapping_.addField({.name = "CODIGO_NOVO", .type = DataType::Integer});
    mapping_.open();
  }

  void load(std::string_view pedidos, std::string_view itens) {
    JsonValueHolder holder;
    try {
      holder.WriteToDataset(pedidos, orders_);
    } catch (const DatasetValueError& e) {
      throw UnreadableValue(e.what(), orderPlace(codeIn(e, "CODIGO"), e.line) + columnPlace(e.field));
    }
    try {
      holder.WriteToDataset(itens, items_);
    } catch (const DatasetValueError& e) {
      throw UnreadableValue(e.what(), itemPlace(codeIn(e, "CODIGO_OSPEDIDO"), e.line) + columnPlace(e.field));
    }
  }

  // The whole batch in one transaction, committed once; the mapping is filled only
  // after that commit. A conflict with another writer rolls everything back and the
  // batch is stored again from its first order after a short pause.
  //
  // With the record of stored orders, an order stored before (by any server on this
  // database) is not stored again: its mapping row carries the code it got then, and
  // the log gets a notice for it once the batch is committed.
  void storeAll() {
    openConnection();
    for (int attempt = 1;; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      try {
        notices_.clear();
        repeated_ = edited_ = 0;
        std::vector<std::pair<int32_t, int32_t>> stored = storeInOneTransaction();
        for (const auto& [handheld, code] : stored) {
          mapping_.append();
          mapping_.setValue(size_t{0}, FieldValue{int64_t{handheld}});
          mapping_.setValue(size_t{1}, FieldValue{int64_t{code}});
        }
        Metrics::instance().ordersStored.add(stored.size() - repeated_);
        Metrics::instance().ordersResentChanged.add(edited_);
        for (const auto& notice : notices_) log_(aviso(kOperation, notice));
        return;
      } catch (const db::DbError& e) {
        if (attempt >= kBatchAttempts || !worthRetrying(e)) throw;
        // Firebird reports a row lock that outlasted the lock time-out as an update
        // conflict: one that came only after the wait means the other writer still
        // holds the row, and another attempt would wait as long again. The lock
        // manager counts the time-out in whole seconds, so it ends up to one second
        // early (a 2 s wait ends after 1.1-2.0 s).
        if (std::chrono::steady_clock::now() - start >= lockTimedOutAfter())
          throw db::DbError(std::string(e.what()) + "\nAnother transaction kept a row of the batch locked for " +
                            std::to_string(lockWait_) + " s; the batch was not stored");
      }
      std::this_thread::sleep_for(retryPause(attempt));
    }
  }

  std::string mappingText() {
    JsonValueHolder holder;
    holder.LoadFromDataset({}, mapping_, true);
    return holder.ToJSON();
  }

 private:
  // Readings of a column of the current row. A missing column fails with the data
  // layer's message alone; a value that cannot be read, with where it stands too.
  template <class Read>
  auto read(const TMemTable& t, std::string_view field, Read how) const {
    try {
      return how(field);
    } catch (const std::runtime_error& e) {
      if (!t.findField(field)) throw;
      throw UnreadableValue(e.what(), place(t, field));
    }
  }
  int32_t integer(const TMemTable& t, std::string_view field) const {
    return read(t, field, [&](std::string_view f) { return static_cast<int32_t>(t.asInteger(f)); });
  }
  double number(const TMemTable& t, std::string_view field) const {
    return read(t, field, [&](std::string_view f) { return t.asFloat(f); });
  }
  DateTime dateTime(const TMemTable& t, std::string_view field) const {
    return read(t, field, [&](std::string_view f) { return t.asDateTime(f); });
  }

  // Where a value stands, for an integrator: "pedido 7 (linha 1 de pedidos), coluna
  // CLIENTE" or "pedido 7, item da linha 2 de itens, coluna QUANTIDADE": the order
  // by its handheld code ("?" where it cannot be told), the line of the table (from
  // 1) and the column.
  static std::string orderPlace(const std::string& code, size_t line) {
    return "pedido " + code + " (linha " + std::to_string(line + 1) + " de pedidos)";
  }
  static std::string itemPlace(const std::string& code, size_t line) {
    return "pedido " + code + ", item da linha " + std::to_string(line + 1) + " de itens";
  }
  static std::string columnPlace(std::string_view field) { return ", coluna " + std::string(field); }

  static std::string codeText(const FieldValue& v) {
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* t = std::get_if<std::string>(&v)) return "'" + *t + "'";
    return "?";
  }
  // The handheld code among the values of a line read before its unreadable value.
  static std::string codeIn(const DatasetValueError& e, std::string_view field) {
    for (const auto& [name, value] : e.readBefore)
      if (equalsNoCase(name, field)) return codeText(value);
    return "?";
  }

  // The current row of a table.
  std::string place(const TMemTable& t, std::string_view field) const {
    const std::string code = codeText(orders_.value("CODIGO"));
    return (&t == &items_ ? itemPlace(code, items_.recNo()) : orderPlace(code, orders_.recNo())) + columnPlace(field);
  }

  // The attachment is opened and its transaction started (the first call to the
  // server) before the code lock is taken, so that a database that does not answer
  // holds up only this batch. When it cannot open, the first code allocation would
  // fail on it in turn: its entry is written as the allocation writes it, without a
  // second wait. The record of stored orders is made ready (and purged) first: that
  // runs in transactions of its own, never in the batch's.
  void openConnection() {
    try {
      conn_.open();
      lockWait_ = conn_.openedWith().waitSeconds();
      record_ = orders_.rowCount() > 0 && recordUsable(conn_, repeatDays_);
      startIfNeeded();
      // The statements kept with the attachment since an earlier batch go when a table
      // of theirs was altered meanwhile (they would store rows without its new columns'
      // defaults).
      const db::ResultSet formats = conn_.query(kOrderTablesFormats);
      conn_.keepStatementsFor(formats.rows.empty() ? std::string() : formats.rows.front().at(0).asString());
    } catch (const db::DbError& e) {
      if (orders_.rowCount() > 0) log_(falha(db::kGetProximoCodigo, e.what()));
      throw;
    }
  }

  // How long a conflict took at least when it was the lock time-out running out.
  std::chrono::milliseconds lockTimedOutAfter() const {
    return std::chrono::milliseconds(std::max(lockWait_ * 1000 - 1000, lockWait_ * 500));
  }

  // The batch's transaction: a row lock held by another transaction (the counter row
  // of a program that has not committed) is waited for lockWait_ seconds at most.
  void startIfNeeded() {
    if (!conn_.inTransaction()) conn_.startTransaction(lockWait_);
  }

  // Every order with its items and the counter update, committed together; returns
  // the pairs of handheld code and stored code. Rolled back on any failure.
  std::vector<std::pair<int32_t, int32_t>> storeInOneTransaction() {
    std::vector<std::pair<int32_t, int32_t>> stored;
    // The batches before this one each wait lockWait_ at most on the database; this
    // bound only keeps a long queue of them from waiting without end.
    const int queueWait = lockWait_ * kBatchAttempts;
    std::unique_lock lock(codeLock(), std::chrono::seconds(queueWait));
    if (!lock.owns_lock())
      throw db::DbError("Other order batches of this server have held the order codes for " +
                        std::to_string(queueWait) + " s; this batch was not stored");
    try {
      startIfNeeded();
      takeCounterRow(queueWait);
      for (orders_.first(); !orders_.eof(); orders_.next()) {
        const auto [code, storedBefore] = storeOrder();
        stored.emplace_back(integer(orders_, "CODIGO"), code);
        if (storedBefore) {
          notices_.push_back(repeatNotice(code));
          ++repeated_;
        }
      }
      startIfNeeded();
      counterUpdate_.execute();
      conn_.commit();
    } catch (...) {
      rollbackQuietly(conn_);
      throw;
    }
    return stored;
  }

  // The counter row for the batch's transaction, before any code is allocated. A batch
  // of another server that holds it ends with its commit, and the waiting statement
  // then fails as an update conflict: nothing of this batch is written yet, so the row
  // is taken again in the same transaction, which now reads that commit. A wait that
  // ran into the lock time-out, or a queue longer than `queueWait` seconds, fails the
  // attempt as it came.
  void takeCounterRow(int queueWait) {
    const auto queueEnd = std::chrono::steady_clock::now() + std::chrono::seconds(queueWait);
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      try {
        counterTake_.execute();
        return;
      } catch (const db::DbLockConflict&) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= lockTimedOutAfter() || now >= queueEnd) throw;
      }
    }
  }

  // The current order and its items, in the batch's transaction; returns its code, and
  // whether that is the code of the same order stored before (then nothing is stored).
  std::pair<int32_t, bool> storeOrder() {
    const std::vector<size_t> rows = itemRows();
    int32_t code = allocateCode();
    std::string signature;
    editedFirst_.reset();
    if (record_) {
      signature = orderSignature(orders_, orders_.recNo(), items_, rows);
      if (const auto first = claimRecord(signature, code)) return {*first, true};
    }
    code = insertOrder(code, signature);
    if (editedFirst_) noteEdited(code, *editedFirst_);
    const int32_t cliente = integer(orders_, "CLIENTE");
    const double desconto = number(orders_, "VLR_DESCONTO");
    for (size_t row : rows) {
      items_.moveTo(row);
      insertItem(code, cliente, desconto);
    }
    return {code, false};
  }

  int32_t allocateCode() {
    // Once connected, the allocation reads inside the batch's transaction; the first
    // allocation of a request opens the connection (or logs why it could not).
    if (conn_.connected()) startIfNeeded();
    const int32_t code = allocate_();
    startIfNeeded();
    return code;
  }

  // Records the current order under `code`, unless the same order was stored before
  // within the record's days: then the code it got is returned. The record's key
  // makes a transaction of another server that records the same order wait here
  // until that one ends; committed, it is found; rolled back, this one records it.
  std::optional<int32_t> claimRecord(const std::string& signature, int32_t code) {
    try {
      insertRecord(signature, code);
      return std::nullopt;
    } catch (const db::DbError& e) {
      if (!recordTaken(e)) throw;
      recordLookup_.setParams({{"ASSINATURA", signature}, {"DIAS", int32_t{repeatDays_}}});
      recordLookup_.open();
      // Deleted again meanwhile (its days were over): the batch is stored again.
      if (recordLookup_.rows().empty()) throw;
    }
    const db::Row& found = recordLookup_.rows().front();
    if (found.at(1).asInt32() == 1) return found.at(0).asInt32();
    // Stored longer ago than the record's days: stored anew, and the record says so.
    renewRecord(signature, code);
    return std::nullopt;
  }

  // The record's insert, and with it the first order of the same handheld code and
  // seller with other values (editedFirst_). Its look-up reads OSPEDIDO, as the code
  // allocation does for every login that stores orders.
  void insertRecord(const std::string& signature, int32_t code) {
    recordInsert_.setParams({{"ASSINATURA", signature},
                             {"CODIGO_ANTIGO", integer(orders_, "CODIGO")},
                             {"CODIGO_NOVO", code},
                             {"VENDEDOR", integer(orders_, "VENDEDOR")},
                             {"DIAS", int32_t{repeatDays_}}});
    recordInsert_.open();
    const auto& rows = recordInsert_.rows();
    if (!rows.empty() && !rows.front().at(0).isNull()) editedFirst_ = rows.front().at(0).asInt32();
  }

  void renewRecord(const std::string& signature, int32_t code) {
    recordRenew_.setParams(recordParams(signature, code));
    recordRenew_.execute();
  }

  // The record of the current order under `code`.
  db::Params recordParams(const std::string& signature, int32_t code) const {
    return {{"ASSINATURA", signature}, {"CODIGO_ANTIGO", integer(orders_, "CODIGO")}, {"CODIGO_NOVO", code}};
  }

  // An order stored under the handheld code and seller of one stored before within
  // the record's days, with other values (edited on the handheld and sent again): the
  // log names both codes, so that someone can look for a double.
  void noteEdited(int32_t code, int32_t first) {
    notices_.push_back(orderNamed() + " recebido de novo com outros valores: gravado sob o código " +
                       std::to_string(code) + "; o primeiro foi " + std::to_string(first));
    ++edited_;
  }

  // "Pedido 7 do vendedor 3": the current order as the handheld knows it.
  std::string orderNamed() const {
    std::string who;
    if (orders_.findField("VENDEDOR")) who = " do vendedor " + std::to_string(integer(orders_, "VENDEDOR"));
    return "Pedido " + std::to_string(integer(orders_, "CODIGO")) + who;
  }

  std::string repeatNotice(int32_t code) const {
    return orderNamed() + " recebido de novo: já gravado sob o código " + std::to_string(code) +
           ", não foi gravado outra vez";
  }

  // Inserts the current order under `code`, or under a code allocated again when
  // another program took that one; returns the code it got.
  int32_t insertOrder(int32_t code, const std::string& signature) {
    for (int attempt = 1;; ++attempt) {
      const double bruto = number(orders_, "VLR_BRUTO");
      const double desconto = number(orders_, "VLR_DESCONTO");
      orderInsert_.setParams({
          {"CODIGO", code},
          {"CLIENTE", integer(orders_, "CLIENTE")},
          {"VENDEDOR", integer(orders_, "VENDEDOR")},
          {"DATA_OSPEDIDO", db::DateTime::fromDays(dateTime(orders_, "DATA_OSPEDIDO").days)},
          {"VLR_BRUTO", bruto},
          {"VLR_DESCONTO", desconto},
          {"STATUS", kOrderStatus},
          {"OBSERVACAO", orders_.asString("OBSERVACAO")},
          {"DATA_VALIDADE", today_},
          {"CONDICAO_PAGTO", int32_t{0}},
          {"DATA_PREVISTA", today_},
          {"NRPEDIDO_VENDEDOR", code},
          {"VLR_LIQUIDO", bruto + desconto},
      });
      try {
        orderInsert_.execute();
        return code;
      } catch (const db::DbError& e) {
        // The failed insert left the transaction as it was: allocate again in it.
        if (attempt >= kCodeAttempts || !codeTaken(e)) throw;
      }
      code = allocateCode();
      if (record_) renewRecord(signature, code);
    }
  }

  // Rows of the items table that belong to the current order, in table order.
  std::vector<size_t> itemRows() const {
    FieldValue code = orders_.value("CODIGO");
    if (const auto* text = std::get_if<std::string>(&code); text && text->empty()) code = std::monostate{};
    return items_.rowsWhere("CODIGO_OSPEDIDO", code);
  }

  void insertItem(int32_t code, int32_t cliente, double desconto) {
    const int32_t produto = integer(items_, "COD_PRODUTO");
    productLookup_.setParam("CODIGO", produto);
    productLookup_.open();
    std::string unidade, tipo;
    if (!productLookup_.rows().empty()) {
      const db::Row& found = productLookup_.rows().front();
      unidade = found.at(1).asString();
      tipo = found.at(2).asString();
    }
    const double quantidade = number(items_, "QUANTIDADE");
    const double unitario = number(items_, "VLR_UNITARIO");
    itemInsert_.setParams({
        {"CODIGO_OSPEDIDO", code},
        {"SEQ_PRODUTO", integer(items_, "SEQ_PRODUTO")},
        {"COD_PRODUTO", produto},
        {"QUANTIDADE", quantidade},
        {"VLR_UNITARIO", unitario},
        {"VLR_TOTAL", number(items_, "VLR_TOTAL") - desconto},
        {"UNIDADE", std::move(unidade)},
        {"TIPO_PRODUTO", std::move(tipo)},
        {"COD_CLIENTE", cliente},
        {"VLR_TOTPRODUTO", quantidade * unitario},
    });
    itemInsert_.execute();
  }

  db::Connection& conn_;
  const db::LogWriter& log_;
  const CodeAllocator& allocate_;
  const int repeatDays_;
  bool record_ = false;
  std::vector<std::string> notices_;
  size_t repeated_ = 0, edited_ = 0;  // orders of the batch sent again as they were, and changed
  int lockWait_ = 15;
  const db::DateTime today_ = today();
  TMemTable orders_, items_, mapping_;
  db::Query orderInsert_, productLookup_, itemInsert_;
  db::Query recordInsert_, recordLookup_, recordRenew_;
  db::Query counterTake_, counterUpdate_;
  std::optional<int32_t> editedFirst_;  // the current order's first version, when it is an edited one
};

}  // namespace

std::optional<std::string> PostPedido(std::string_view pedidos, std::string_view itens, db::Connection& conn,
                                      const db::LogWriter& log, const CodeAllocator& allocate, int repeatDays) {
  try {
    Batch batch(conn, log, allocate, repeatDays);
    batch.load(pedidos, itens);
    batch.storeAll();
    return batch.mappingText();
  } catch (const std::exception& e) {
    Metrics::instance().orderRequestsRefused.add();
    // The record's table changed under this server (dropped, rights taken): the next
    // batch prepares it again.
    if (conn.connected() && std::string_view(e.what()).find(kRecordTable) != std::string_view::npos)
      forgetRecordTable(conn);
    log(falha(kOperation, e.what()));
  }
  return std::nullopt;
}

}  // namespace duna::orders
