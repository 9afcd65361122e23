/*
 * Applies change batches and lists of SQL statements, received as text, to the database. Batches
 * are read twice: the first pass only checks, so that a bad value in the last line is found before
 * the first statement runs, and the second pass runs the changes through one ChangeRunner and
 * collects the rows to send back in a BatchReport. A single batch commits in portions of
 * kCommitRecords changes; a list of batches or of statements commits once, at its end. A failure
 * rolls back the transaction that is open at that moment.
 */
#include "pooler/batch_apply.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "db/db_error.h"
#include "service/param_json.h"
#include "pooler/batch_statements.h"
#include "pooler/batch_text.h"

namespace duna::pooler {

namespace {

void rollbackQuietly(db::Connection& conn) {
  try {
    conn.rollback();
  } catch (...) {
    // A lost link has taken the transaction with it.
  }
}

// A conversion failure names its place in the batch.
template <class F>
db::Value located(const Change& c, const BatchField& f, F&& convert) {
  try {
    return convert();
  } catch (const std::exception& e) {
    throw BatchError(std::string(e.what()) + " (line " + std::to_string(c.lineNumber) + ", field " + f.name + ")");
  }
}

// Everything that can be known wrong before a batch runs: names, values, keys.
struct BatchCheck {
  bool namesChecked = false, inserts = false, updates = false, deletes = false;

  // Each mode indexes its values differently. For inserts and deletes c.values follows h.fields;
  // for updates it runs parallel to c.changedFields, and c.oldKeys runs parallel to h.keyFields().
  // The binding code in ChangeRunner relies on the same layout.
  void change(const BatchHeader& h, const Change& c) {
    if (!namesChecked) {
      checkBatchNames(h);
      namesChecked = true;
    }
    const auto keys = h.keyFields();
    switch (c.mode) {
      case ChangeMode::Insert:
        inserts = true;
        for (size_t i = 0; i < h.fields.size(); ++i)
          if (insertsField(h.fields[i])) located(c, h.fields[i], [&] { return batchValue(h.fields[i], c.values[i]); });
        break;
      case ChangeMode::Delete:
        deletes = true;
        for (size_t k : keys) located(c, h.fields[k], [&] { return batchValue(h.fields[k], c.values[k]); });
        break;
      case ChangeMode::Update:
        updates = true;
        for (size_t i = 0; i < c.changedFields.size(); ++i) {
          // kBookmarkField is a marker, not a position in h.fields, so this test has to come
          // before the lookup below.
          if (c.changedFields[i] == kBookmarkField) continue;
          const BatchField& f = h.fields[c.changedFields[i]];
          if (isBookmarkName(f.name)) continue;  // a client marker, never bound
          located(c, f, [&] { return batchValue(f, c.values[i]); });
        }
        for (size_t k = 0; k < keys.size(); ++k)
          located(c, h.fields[keys[k]], [&] { return oldKeyValue(h.fields[keys[k]], c.oldKeys[k]); });
        break;
    }
  }

  // Once the whole batch, with the members after its lines, has been read.
  void finish(const BatchHeader& h) const {
    // Without changes nothing is checked, not even the names, since change() was never called.
    if (h.changeCount == 0) return;
    const bool noKeys = h.keyFields().empty();
    // A reflected row is read back by its key, so even inserts need one here; without reflection a
    // batch of inserts alone may lack keys. Deletes are never reflected and fall to the next test.
    // kReflectNoKeys must contain "%s", or replace() throws.
    if (h.reflectionChanges && noKeys && (inserts || updates)) {
      std::string msg(kReflectNoKeys);
      msg.replace(msg.find("%s"), 2, h.tableName);
      throw BatchError(msg);
    }
    if (noKeys && (updates || deletes))
      throw BatchError("Invalid change batch: table " + h.tableName +
                       " has no key field in the batch, so its updates and deletes cannot name their rows; "
                       "nothing was applied");
    // reflect() depends on both checks: it joins the sequence name into the SQL text, where no
    // parameter can stand for it, and dereferences findField() without testing it.
    if (h.reflectionChanges && !h.sequenceName.empty() && !h.sequenceField.empty()) {
      checkIdentifier(h.sequenceName, "sequence");
      if (!h.findField(h.sequenceField))
        throw BatchError("Invalid change batch: the sequence field \"" + h.sequenceField +
                         "\" is not a field of the batch");
    }
  }
};

std::string jsonString(std::string_view text) { return "\"" + escapeJsonText(text) + "\""; }

// The reported rows of one batch, within the limit (with what the batches before it
// reported).
struct BatchReport {
  explicit BatchReport(const db::ValueLimit& limit) : limit_(limit) {}
  std::string entries;
  size_t before = 0;  // bytes reported by earlier batches of a list

  // Appends one row as {bookmark, "line":[mode, one value for each field]}. All values go out as
  // JSON strings, so a field with no stored column, or an insert whose row was not found again,
  // shows the text "null".
  void add(const BatchHeader& h, const Change& c, const db::ResultSet& stored) {
    std::string bookmark = "null";
    const auto bookmarkField = h.findField(kBookmarkFieldName);
    if (c.mode == ChangeMode::Insert) {
      if (bookmarkField && c.values[*bookmarkField]) bookmark = *c.values[*bookmarkField];
    } else {
      // An update can carry its bookmark under the marker or under a field of that name; if both
      // hold a value, the later one wins. When the batch has no such field, bookmarkField is
      // nullopt and equals no index.
      for (size_t i = 0; i < c.changedFields.size(); ++i)
        if ((c.changedFields[i] == kBookmarkField || c.changedFields[i] == bookmarkField) && c.values[i])
          bookmark = *c.values[i];
    }
    if (!entries.empty()) entries += ", ";
    entries += "{\"" + std::string(kBookmarkFieldName) + "\":" + jsonString(bookmark) + ", \"line\":[";
    entries += c.mode == ChangeMode::Insert ? "\"mmInsert\"" : "\"mmUpdate\"";
    for (size_t i = 0; i < h.fields.size(); ++i) {
      const BatchField& f = h.fields[i];
      std::string value = "null";
      const int col = stored.columnIndex(f.name);
      if (isBookmarkName(f.name)) value = bookmark;
      else if (col >= 0 && !stored.rows.empty()) value = reportValue(f, stored.rows[0][static_cast<size_t>(col)]);
      entries += ", " + jsonString(value);
    }
    entries += "]}";
    // With a limit of 1000 bytes and 700 already reported, these entries may take 300. `before`
    // includes the JSON that flush() wraps around entries, so it can pass the limit; min() then
    // leaves 0 instead of letting the unsigned subtraction wrap round.
    if (entries.size() > limit_.bytes - std::min(before, limit_.bytes)) throw BatchError(limit_.message);
  }

  // Appends this batch's object to a report array under construction.
  void flush(const BatchHeader& h, std::string& array) {
    // A batch with no reported rows leaves no object in the array. A size above 1 means something
    // follows the opening "[", so a comma is due.
    if (entries.empty()) return;
    if (array.size() > 1) array += ", ";
    array += "{\"TableName\":" + jsonString(h.tableName) + ", \"mycomptag\":" + jsonString(h.myCompTag) +
             ", \"reflectionlines\":[" + entries + "]}";
    entries.clear();
    before = array.size();
  }

 private:
  const db::ValueLimit& limit_;
};

// Runs the statements of changes, keeping each distinct statement prepared.
class ChangeRunner {
 public:
  ChangeRunner(db::Connection& conn, const db::ValueLimit& limit) : conn_(conn), limit_(limit) {}

  // False when the change has nothing to run (an update that sets no field).
  bool run(const BatchHeader& h, const Change& c, BatchReport& report) {
    // Deletes take the plain path even in a reflecting batch, as they leave no row to send back.
    if (h.reflectionChanges && c.mode != ChangeMode::Delete) {
      reflect(h, c, report);
      return true;
    }
    switch (c.mode) {
      case ChangeMode::Insert: {
        db::Query& q = query(insertSql(h));
        bindInsert(h, c, q);
        q.execute();
        return true;
      }
      case ChangeMode::Update: {
        const std::string sql = updateSql(h, c);
        // An update without a field to set is skipped here and not counted by the caller, whereas
        // reflect() still reads its row for the report.
        if (sql.empty()) return false;
        db::Query& q = query(sql);
        bindUpdate(h, c, q);
        q.execute();
        return true;
      }
      case ChangeMode::Delete: {
        db::Query& q = query(deleteSql(h));
        // A delete finds its key in the line's own values, not in oldKeys, which serve updates.
        for (size_t k : h.keyFields()) q.setParam(h.fields[k].name, batchValue(h.fields[k], c.values[k]));
        q.execute();
        return true;
      }
    }
    return false;
  }

 private:
  // Statements are cached by their SQL text, so updates that set different fields get one each.
  // The unique_ptr keeps a returned reference valid when the map grows. If the constructor throws,
  // the slot stays empty and the next call tries again.
  db::Query& query(const std::string& sql) {
    auto& slot = queries_[sql];
    if (!slot) slot = std::make_unique<db::Query>(conn_, sql);
    return *slot;
  }

  void bindInsert(const BatchHeader& h, const Change& c, db::Query& q) {
    for (size_t i = 0; i < h.fields.size(); ++i)
      if (insertsField(h.fields[i])) q.setParam(h.fields[i].name, batchValue(h.fields[i], c.values[i]));
  }

  // New values are bound under the field's name and old keys under kOldKeyPrefix plus that name,
  // so a key field can be both set and searched for in one statement.
  void bindUpdate(const BatchHeader& h, const Change& c, db::Query& q) {
    for (size_t i = 0; i < c.changedFields.size(); ++i)
      if (c.changedFields[i] != kBookmarkField && !isBookmarkName(c.changedNames[i]))
        q.setParam(c.changedNames[i], batchValue(h.fields[c.changedFields[i]], c.values[i]));
    const auto keys = h.keyFields();
    for (size_t k = 0; k < keys.size(); ++k)
      q.setParam(std::string(kOldKeyPrefix) + h.fields[keys[k]].name, oldKeyValue(h.fields[keys[k]], c.oldKeys[k]));
  }

  // Key columns are listed in keyFields() order, which lets reflect() pair column k of the
  // RETURNING row with key k.
  static std::string keyList(const BatchHeader& h) {
    std::string out;
    for (size_t k : h.keyFields()) out += (out.empty() ? "" : ", ") + h.fields[k].name;
    return out;
  }

  // Inserts and updates whose stored row goes back to the client: the statement
  // returns the row's key, by which the row is then read whole.
  void reflect(const BatchHeader& h, const Change& c, BatchReport& report) {
    db::Params keyValues;
    const auto keys = h.keyFields();
    if (c.mode == ChangeMode::Insert) {
      // The change is copied only if a sequence value has to be filled in; `line` points to
      // whichever version is to be inserted. The report then uses the same one.
      Change filled;
      const Change* line = &c;
      if (!h.sequenceName.empty() && !h.sequenceField.empty()) {
        const size_t f = *h.findField(h.sequenceField);
        // A value the client sent is kept; the sequence is drawn only when the field is absent or
        // converts to null.
        if (!c.values[f] || batchValue(h.fields[f], c.values[f]).isNull()) {
          db::Query& seq = query("SELECT NEXT VALUE FOR " + h.sequenceName + " FROM RDB$DATABASE");
          seq.open();
          filled = c;
          filled.values[f] = seq.rows().at(0).at(0).asString();
          line = &filled;
        }
      }
      db::Query& q = query(insertSql(h) + "RETURNING " + keyList(h));
      bindInsert(h, *line, q);
      q.open();
      // The key comes from the stored row instead of the client's values, so a key assigned by a
      // trigger is followed too.
      for (size_t k = 0; k < keys.size(); ++k) keyValues.emplace_back(h.fields[keys[k]].name, q.rows().at(0).at(k));
      report.add(h, *line, reread(h, keyValues));
      return;
    }
    const std::string sql = updateSql(h, c);
    // Nothing to set, but the client still expects the row, so it is looked up by its old key.
    if (sql.empty()) {
      for (size_t k = 0; k < keys.size(); ++k)
        keyValues.emplace_back(h.fields[keys[k]].name, oldKeyValue(h.fields[keys[k]], c.oldKeys[k]));
    } else {
      // RETURNING is joined on without a space, so the text from updateSql() has to end in a
      // separator.
      db::Query& q = query(sql + "RETURNING " + keyList(h));
      bindUpdate(h, c, q);
      q.open();
      if (q.rowsAffected() == 0 || q.rows().empty()) throw BatchError(std::string(kRecordNotFoundToUpdate));
      // RETURNING gives the new values: an update that changes key 7 to 9 must be read back with
      // 9, since 7 no longer finds the row.
      for (size_t k = 0; k < keys.size(); ++k) keyValues.emplace_back(h.fields[keys[k]].name, q.rows()[0][k]);
    }
    db::ResultSet stored = reread(h, keyValues);
    if (stored.rows.empty()) throw BatchError(std::string(kRecordNotFoundToUpdate));
    report.add(h, c, stored);
  }

  // Keys ID and ITEM give "WHERE ID = :ID AND ITEM = :ITEM". No keys would mean no WHERE at all,
  // which BatchCheck::finish() rules out for reflected changes. A null key value matches no row,
  // because "=" is not true for null.
  db::ResultSet reread(const BatchHeader& h, const db::Params& keyValues) {
    std::string sql = "SELECT * FROM " + h.tableName;
    for (size_t i = 0; i < keyValues.size(); ++i)
      sql += (i == 0 ? " WHERE " : " AND ") + keyValues[i].first + " = :" + keyValues[i].first;
    db::Query& q = query(sql);
    q.setParams(keyValues);
    q.limitValues(limit_.bytes, limit_.message);
    q.openFirst();  // the key names one row; a key the batch got wrong costs no more
    return q.result();
  }

  db::Connection& conn_;
  const db::ValueLimit& limit_;
  std::unordered_map<std::string, std::unique_ptr<db::Query>> queries_;
};

// A parser failure on a large text would repeat all of it.
template <class F>
void readChecked(F&& read) {
  // Only parse errors are shortened; a BatchError passes through unchanged. The second pass does
  // without this wrapper, as the same text has already been parsed once.
  try {
    read();
  } catch (const json::ParseError& e) {
    throw json::ParseError(shortParseMessage(e.what()));
  }
}

// Called before each change because a commit between portions ends the transaction. A transaction
// the caller had already begun is joined, and the commits here end it too.
void startIfNeeded(db::Connection& conn) {
  if (!conn.inTransaction()) conn.startTransaction();
}

}  // namespace

// Returns the report array, or an empty string when the batch had no changes or reported no rows.
std::string applyChangeBatch(db::Connection& conn, std::string_view text, const db::ValueLimit& reportLimit) {
  BatchHeader plan;
  BatchCheck check;
  readChecked([&] { readChangeBatch(text, plan, [&](const BatchHeader& h, const Change& c) { check.change(h, c); }); });
  check.finish(plan);
  if (plan.changeCount == 0) return {};

  ChangeRunner runner(conn, reportLimit);
  BatchReport report(reportLimit);
  BatchHeader again;
  size_t inTransaction = 0, committed = 0;
  try {
    readChangeBatch(text, again, [&](const BatchHeader&, const Change& c) {
      startIfNeeded(conn);
      // `plan` from the first pass is used, not the header being read again: members that follow
      // the lines, which may switch reflection on, are not yet known in `again`.
      if (!runner.run(plan, c, report)) return;
      // Counts only changes that ran a statement.
      if (++inTransaction == kCommitRecords) {
        conn.commit();
        committed += inTransaction;
        inTransaction = 0;
      }
    });
    conn.commit();
  } catch (const std::exception& e) {
    rollbackQuietly(conn);
    // With nothing committed, the original exception and its type go on. Otherwise the message
    // says what stayed: if kCommitRecords were 100 and change 250 failed, 200 would be reported as
    // kept and those after them rolled back.
    if (committed == 0) throw;
    throw db::DbError(std::string(e.what()) + "\n" + std::to_string(committed) +
                      " changes committed before this failure were kept; the changes after them were rolled back");
  }
  std::string array = "[";
  report.flush(plan, array);
  return array.size() > 1 ? array + "]" : std::string();
}

// Unlike a single batch, the list is one transaction, so either all its batches are stored or
// none. Without reported rows the result is "[]", not an empty string.
std::string applyBatchList(db::Connection& conn, std::string_view text, const db::ValueLimit& reportLimit) {
  std::vector<BatchHeader> plans;
  std::vector<BatchCheck> checks;
  readChecked([&] {
    readBatchList(
        text,
        [&](size_t i) {
          // The start of batch i is the sign that batch i-1 has been read to its end, members
          // after the lines included. The last batch has no successor and is finished after the
          // reading.
          if (i > 0) checks[i - 1].finish(plans[i - 1]);
          // Growing the vector can move the earlier plans, so a reference to one holds only until
          // the next batch begins.
          plans.emplace_back();
          checks.emplace_back();
        },
        [&](size_t i) -> BatchHeader& { return plans[i]; },
        [&](const BatchHeader&, const Change& c) { checks.back().change(plans.back(), c); });
  });
  if (!plans.empty()) checks.back().finish(plans.back());

  ChangeRunner runner(conn, reportLimit);
  BatchReport report(reportLimit);
  BatchHeader scratch;
  std::string array = "[";
  size_t current = 0;
  try {
    readBatchList(
        text,
        [&](size_t i) {
          // Flushing at the batch boundary puts the rows under their own table name and updates
          // `before`, so the size limit covers the whole list.
          if (i > 0) report.flush(plans[i - 1], array);
          current = i;
          // The second reading fills a fresh header for each batch, while the changes run with the
          // complete one in plans[current].
          scratch = BatchHeader();
        },
        [&](size_t) -> BatchHeader& { return scratch; },
        [&](const BatchHeader&, const Change& c) {
          startIfNeeded(conn);
          runner.run(plans[current], c, report);
        });
    if (!plans.empty()) report.flush(plans.back(), array);
    conn.commit();
  } catch (...) {
    rollbackQuietly(conn);
    throw;
  }
  return array + "]";
}

// Runs the entries marked for execution in one transaction and returns "[]". Entries not marked
// are passed over, but still count in the statement numbers of the messages.
std::string runStatementList(db::Connection& conn, std::string_view text, const ParamBinder& bindParams) {
  std::vector<SqlCacheEntry> entries;
  readChecked([&] { entries = readStatementList(text); });
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].execute && entries[i].binaryRequest)
      throw BatchError("Invalid statement list: statement " + std::to_string(i + 1) +
                       " sends its parameters as a binary image, which this server does not read");
  if (entries.empty()) return "[]";
  try {
    startIfNeeded(conn);
    // Every statement is prepared before the first runs, so that one which would end
    // or start the list's transaction is refused while nothing has run. One that
    // cannot be prepared yet (it needs what an earlier statement creates) is prepared
    // again at its turn, where the same refusal applies.
    std::vector<std::unique_ptr<db::Query>> statements;
    bool metadataChanges = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].execute) continue;
      auto q = std::make_unique<db::Query>(conn, entries[i].sql);
      try {
        // With CREATE TABLE followed by an INSERT into that table, preparing the INSERT fails
        // here. The failure is dropped and the unprepared query still kept, so that `statements`
        // has one element for each executed entry. A refused transaction statement ends the list
        // instead.
        q->prepare();
        metadataChanges = metadataChanges || q->changesMetadata();
      } catch (const db::TransactionControlRefused& e) {
        throw BatchError("Statement " + std::to_string(i + 1) + " of the list was refused and nothing was run: " +
                         e.what());
      } catch (const db::DbError&) {
      }
      statements.push_back(std::move(q));
    }
    // Statements prepared before a metadata change are prepared again at their turn.
    if (metadataChanges)
      for (auto& q : statements) q->close();
    // `next` moves only on executed entries: if the second of three is not executed, the third
    // uses statements[1].
    size_t next = 0;
    for (const auto& e : entries) {
      if (!e.execute) continue;
      db::Query& q = *statements[next++];
      if (bindParams) bindParams(q, e.params);
      q.execute();
    }
    // Reached only when all statements succeeded; a failure in any of them, or in this commit,
    // goes through the rollback below and on to the caller.
    conn.commit();
  } catch (...) {
    rollbackQuietly(conn);
    throw;
  }
  return "[]";
}

}  // namespace duna::pooler
