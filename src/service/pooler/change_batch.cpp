/*
 * Accepts no command: it returns false and leaves PoolerCommand untouched.
 */
#include "service/pooler/change_batch.h"

namespace duna::pooler {

bool runChangeBatchCommand(std::string_view, PoolerCommand&) { return false; }

}  // namespace duna::pooler
