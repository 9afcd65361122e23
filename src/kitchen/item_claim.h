#pragma once
#include <cstdint>
#include <string_view>

#include "db/connection.h"

namespace duna::kitchen {

// Marks the item only while it is still pending: a request that finds it marked, or
// locked by another one, leaves it to that one.
inline constexpr std::string_view kMarcaImpressoSql =
    "UPDATE MESA_ITEM SET IMPRIMIR='N'\n"
    "WHERE COD_MESA=:COD_MESA AND SEQ_ITEM=:SEQ_ITEM AND IMPRIMIR='S'";

// The one way a table item is taken for printing, by any request or process on the
// same database (print requests, kitchen screens).
//
// claim() sets the item's mark in a transaction of its own on `conn` that does not
// wait on locks, and only while the item is still pending. One row changed: the item
// is the caller's until it calls commit() (the item came out: the mark stays) or
// release() (it did not: the mark goes and the item stays pending). No row, or a lock
// held by another transaction: someone else has it (or had it) and claim() returns
// false with nothing open. A caller or a database that dies between claim and commit
// leaves the item pending: at most the item in flight is printed again.
//
// The same mechanism takes other things that must be done once (a kitchen screen's
// ticket still to print): its statement marks the one row that stands for the thing,
// only while it is still to do, from the parameters given to claim().
//
// The connection must have no transaction open when claim() or begin() is called.
class ItemClaim {
 public:
  explicit ItemClaim(db::Connection& conn);
  ItemClaim(db::Connection& conn, std::string_view markSql);
  ItemClaim(const ItemClaim&) = delete;
  ItemClaim& operator=(const ItemClaim&) = delete;

  // True when the item is now the caller's (its transaction left open).
  bool claim(int32_t codMesa, int32_t seqItem);
  bool claim(const db::Params& key);

  // Several items claimed in one transaction, committed (or released) together: begin()
  // opens it (no waiting on locks), claimWithin() claims one item inside it. An item
  // another transaction holds undoes only its own statement: false, and the others
  // stay claimed.
  void begin();
  bool claimWithin(int32_t codMesa, int32_t seqItem);
  bool claimWithin(const db::Params& key);
  // The item came out: its mark is committed.
  void commit();
  // The item did not come out: the claim is rolled back (a connection that is gone has
  // lost it already).
  void release() noexcept;

 private:
  db::Connection& conn_;
  db::Query mark_;
};

}  // namespace duna::kitchen
