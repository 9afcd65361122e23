#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/code_allocation.h"
#include "db/connection.h"

namespace duna::orders {

// The statements of order posting, one line of text per line of statement.
inline constexpr std::string_view kOrderInsert =
    "INSERT INTO OSPEDIDO\n"
    "(CODIGO,CLIENTE,VENDEDOR,DATA_OSPEDIDO,VLR_BRUTO,VLR_DESCONTO,STATUS,OBSERVACAO,\n"
    "DATA_VALIDADE,CONDICAO_PAGTO,DATA_PREVISTA,NRPEDIDO_VENDEDOR,VLR_LIQUIDO)\n"
    "VALUES\n"
    "(:CODIGO,:CLIENTE,:VENDEDOR,:DATA_OSPEDIDO,:VLR_BRUTO,:VLR_DESCONTO,:STATUS,:OBSERVACAO,\n"
    ":DATA_VALIDADE,:CONDICAO_PAGTO,:DATA_PREVISTA,:NRPEDIDO_VENDEDOR,:VLR_LIQUIDO)";
inline constexpr std::string_view kProductLookup = "SELECT\nCODIGO,UNIDADE,TIPO_PRODUTO\nFROM ACADPROD\nWHERE CODIGO=:CODIGO";
inline constexpr std::string_view kItemInsert =
    "INSERT INTO OSPEITEM\n"
    "(CODIGO_OSPEDIDO,SEQ_PRODUTO,COD_PRODUTO,QUANTIDADE,VLR_UNITARIO,VLR_TOTAL,UNIDADE,TIPO_PRODUTO,\n"
    "COD_CLIENTE,VLR_TOTPRODUTO)\n"
    "VALUES\n"
    "(:CODIGO_OSPEDIDO,:SEQ_PRODUTO,:COD_PRODUTO,:QUANTIDADE,:VLR_UNITARIO,:VLR_TOTAL,:UNIDADE,:TIPO_PRODUTO,\n"
    ":COD_CLIENTE,:VLR_TOTPRODUTO)";
// The counter row taken (changed to what it holds) before the batch's first code is
// allocated: one batch at a time among the servers on a database allocates and inserts.
inline constexpr std::string_view kCounterTake =
    "UPDATE ACADMEST SET\nMST_PROX=MST_PROX\nWHERE MST_CADS='POS'";
inline constexpr std::string_view kCounterUpdate =
    "UPDATE ACADMEST SET\nMST_PROX=(SELECT MAX(CODIGO) FROM OSPEDIDO)\nWHERE MST_CADS='POS'";
// The formats of the tables the order statements use, in one text: another
// attachment's ALTER TABLE changes it.
inline constexpr std::string_view kOrderTablesFormats =
    "SELECT LIST(TRIM(RDB$RELATION_NAME) || ':' || COALESCE(RDB$FORMAT, 0), ',')\nFROM RDB$RELATIONS\n"
    "WHERE RDB$RELATION_NAME IN ('OSPEDIDO','OSPEITEM','ACADMEST','ACADPROD','SRVDUNA_PEDIDO_RECEBIDO')";
inline constexpr std::string_view kOrderStatus = "N";
inline constexpr std::string_view kOperation = "PostPedido";

// Gives the next free OSPEDIDO code; 0 after a failure that it has logged itself.
using CodeAllocator = std::function<int32_t()>;

// Stores a handheld's batch: `pedidos` and `itens` are dataset JSON texts of its orders
// and of their items. Each order is stored under a newly allocated code with its items,
// and the ACADMEST "POS" counter row is brought up to date, all in one transaction
// committed once at the end. Returns the mapping of handheld codes to stored codes as
// a dataset JSON text (tag "rdwtable", strings encoded), built after that commit.
//
// A batch is all or nothing: a failure rolls the whole batch back, is written to `log`
// as Falha "PostPedido" CR LF <message>, and nullopt is returned. A failure of the log
// itself is passed on.
//
// Codes are allocated under one process-wide lock held until the batch is committed,
// so simultaneous batches of this process never share a code; the batch's transaction
// takes the counter row before its first allocation, so that batches of other servers
// on the same database wait for it rather than allocate the same codes (an insert that
// meets an uncommitted order under its code waits for it, and that order's items wait
// on the waiting insert in turn until the lock time-out ends both). An insert that
// meets a code taken by another program allocates again a few times. When another writer makes
// the batch fail (an update conflict or deadlock, as on the counter row, or a code
// still taken) the whole batch is stored again after a short pause, up to
// kBatchAttempts times in all.
//
// Orders sent again: with `repeatDays` above 0 every stored order is recorded in the
// same transaction (see order_record.h), and an order of the batch that is the same as
// one stored in the last `repeatDays` days (orderSignature(): its row and its items as
// sent) is not stored again: its mapping row carries the code it was stored under,
// and one notice Aviso "PostPedido" CR LF <text> per such order is logged after the
// commit. New orders of the same batch are stored as usual. When the database does
// not let the record be made, orders are stored without it.
//
// Waits are bounded by the connection's connect time-out: the attachment is opened
// before the lock is taken, and a row lock of another transaction (the counter row
// held by a program that has not committed) is waited for that long at most, which
// then fails the batch without another attempt. The lock itself is waited for
// kBatchAttempts times that long at most.
std::optional<std::string> PostPedido(std::string_view pedidos, std::string_view itens, db::Connection& conn,
                                      const db::LogWriter& log, const CodeAllocator& allocate, int repeatDays);

// Attempts at storing one order under a fresh code before its primary-key violation
// fails the batch's transaction.
inline constexpr int kCodeAttempts = 5;
// Attempts at storing a whole batch that another writer made fail.
inline constexpr int kBatchAttempts = 5;

}  // namespace duna::orders
