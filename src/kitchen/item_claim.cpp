/*
 * Runs the marking statement in a no-wait transaction and turns its outcome into a yes or no;
 * claim() leaves that transaction open only on true, so commit() or release() must follow.
 */
#include "kitchen/item_claim.h"

namespace duna::kitchen {

ItemClaim::ItemClaim(db::Connection& conn) : ItemClaim(conn, kMarcaImpressoSql) {}
ItemClaim::ItemClaim(db::Connection& conn, std::string_view markSql) : conn_(conn), mark_(conn, markSql) {}

bool ItemClaim::claim(int32_t codMesa, int32_t seqItem) {
  return claim({{"COD_MESA", codMesa}, {"SEQ_ITEM", seqItem}});
}

bool ItemClaim::claim(const db::Params& key) {
  begin();
  bool mine = false;
  try {
    mine = claimWithin(key);
  } catch (...) {
    release();
    throw;
  }
  if (!mine) release();
  return mine;
}

void ItemClaim::begin() { conn_.startTransaction(db::Connection::LockWait::NoWait); }

bool ItemClaim::claimWithin(int32_t codMesa, int32_t seqItem) {
  return claimWithin({{"COD_MESA", codMesa}, {"SEQ_ITEM", seqItem}});
}

bool ItemClaim::claimWithin(const db::Params& key) {
  mark_.setParams(key);
  try {
    mark_.execute();
  } catch (const db::DbLockConflict&) {
    return false;
  }
  // Zero rows means the key matched nothing still pending, for example an item whose IMPRIMIR is
  // already N; that is a refusal, not an error.
  return mark_.rowsAffected() == 1;
}

void ItemClaim::commit() { conn_.commit(); }

void ItemClaim::release() noexcept {
  try {
    conn_.rollback();
  } catch (...) {
  }
}

}  // namespace duna::kitchen
