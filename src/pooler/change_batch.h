#pragma once
#include <string_view>

#include "pooler/pooler_db.h"

namespace duna::pooler {

// The change-batch commands ("ApplyUpdates", "ApplyUpdates_MassiveCache",
// "ProcessMassiveSQLCache"), called by the pooler's dispatch with the command's name
// as the client wrote it. Returns false for a command it does not carry out (the
// request is then answered 500 "Command X is not supported by this server").
bool runChangeBatchCommand(std::string_view command, PoolerCommand& cmd);

}  // namespace duna::pooler
