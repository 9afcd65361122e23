#include "kitchen/item_claim.h"

namespace duna::kitchen {

ItemClaim::ItemClaim(db::Connection& conn) : conn_(conn), mark_(conn, kMarcaImpressoSql) {}

bool ItemClaim::claim(int32_t codMesa, int32_t seqItem) {
  begin();
  bool mine = false;
  try {
    mine = claimWithin(codMesa, seqItem);
  } catch (...) {
    release();
    throw;
  }
  if (!mine) release();
  return mine;
}

void ItemClaim::begin() { conn_.startTransaction(db::Connection::LockWait::NoWait); }

bool ItemClaim::claimWithin(int32_t codMesa, int32_t seqItem) {
  mark_.setParam("COD_MESA", codMesa);
  mark_.setParam("SEQ_ITEM", seqItem);
  try {
    mark_.execute();
  } catch (const db::DbLockConflict&) {
    return false;
  }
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
