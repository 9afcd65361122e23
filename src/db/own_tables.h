#pragma once
#include <algorithm>
#include <array>
#include <string_view>

namespace duna::db {

// The tables this server makes in the shop's database for itself (the record of the
// orders it stored, the kitchen screens' items). A client that lists the ERP's tables
// (the pooler's GetTableNames) does not get them; they stay reachable by SQL.
// Every table the server creates belongs in this list, under its stored name.
inline constexpr std::array<std::string_view, 4> kOwnTables = {
    "SRVDUNA_PEDIDO_RECEBIDO",  // orders/order_record.h
    "DUNA_TELA_ITEM",           // screens/screen_store.cpp
    "DUNA_TELA_ESQUEMA",        // screens/screen_store.cpp
    "DUNA_TELA_MUDANCA",        // screens/screen_store.cpp
};

inline bool isOwnTable(std::string_view name) {
  return std::find(kOwnTables.begin(), kOwnTables.end(), name) != kOwnTables.end();
}

}  // namespace duna::db
