#include "kitchen/item_claim.h"

namespace duna::kitchen {

ItemClaim::ItemClaim(db::Connection& conn) : conn_(conn), mark_(conn, kMarcaImpressoSql) {}

bool ItemClaim::claim(int32_t codMesa, int32_t seqItem) {
  conn_.startTransaction(db::Connection::LockWait::NoWait);
  try {
    mark_.setParam("COD_MESA", codMesa);
    mark_.setParam("SEQ_ITEM", seqItem);
    mark_.execute();
    if (mark_.rowsAffected() == 1) return true;
  } catch (const db::DbLockConflict&) {
  } catch (...) {
    release();
    throw;
  }
  release();
  return false;
}

void ItemClaim::commit() { conn_.commit(); }

void ItemClaim::release() noexcept {
  try {
    conn_.rollback();
  } catch (...) {
  }
}

}  // namespace duna::kitchen
