#pragma once
#include <string>
#include <string_view>

#include "base/ini_file.h"
#include "db/connection.h"

namespace duna::orders {

// The record of the orders stored from handhelds, so that an order sent again (the
// handheld never got the reply) is recognised instead of stored twice. A table of the
// server's own in the management system's database, created when missing:
//
//   SRVDUNA_PEDIDO_RECEBIDO
//     ASSINATURA     CHAR(64) ASCII, primary key: orderSignature() of the order as sent
//     CODIGO_ANTIGO  INTEGER: the handheld's code of the order
//     CODIGO_NOVO    INTEGER: OSPEDIDO.CODIGO it was stored under
//     RECEBIDO_EM    TIMESTAMP: when it was stored (the database server's clock)
//
// A row is written in the transaction that stores its order, so it exists exactly
// when the order does; the primary key makes a second transaction storing the same
// order wait for the first and then fail, and the batch is stored again finding it.
inline constexpr std::string_view kRecordTable = "SRVDUNA_PEDIDO_RECEBIDO";

inline constexpr std::string_view kRecordCreate =
    "CREATE TABLE SRVDUNA_PEDIDO_RECEBIDO (\n"
    "ASSINATURA CHAR(64) CHARACTER SET ASCII NOT NULL,\n"
    "CODIGO_ANTIGO INTEGER,\n"
    "CODIGO_NOVO INTEGER NOT NULL,\n"
    "RECEBIDO_EM TIMESTAMP NOT NULL,\n"
    "CONSTRAINT PK_SRVDUNA_PEDIDO_RECEBIDO PRIMARY KEY (ASSINATURA))";
// The record of an order, answering with the first order stored within the record's
// days under the same handheld code and seller with other values (an order edited on
// the handheld and sent again), null when there is none: one round trip for both.
inline constexpr std::string_view kRecordInsert =
    "INSERT INTO SRVDUNA_PEDIDO_RECEBIDO\n"
    "(ASSINATURA,CODIGO_ANTIGO,CODIGO_NOVO,RECEBIDO_EM)\n"
    "VALUES\n"
    "(:ASSINATURA,:CODIGO_ANTIGO,:CODIGO_NOVO,CURRENT_TIMESTAMP)\n"
    "RETURNING (SELECT FIRST 1 R.CODIGO_NOVO\n"
    "FROM SRVDUNA_PEDIDO_RECEBIDO R JOIN OSPEDIDO P ON P.CODIGO = R.CODIGO_NOVO\n"
    "WHERE R.CODIGO_ANTIGO = :CODIGO_ANTIGO AND P.VENDEDOR = :VENDEDOR AND R.ASSINATURA <> :ASSINATURA\n"
    "AND R.RECEBIDO_EM >= CURRENT_TIMESTAMP - CAST(:DIAS AS INTEGER)\n"
    "ORDER BY R.RECEBIDO_EM, R.CODIGO_NOVO)";
// The code an order was stored under, and whether that is recent enough to count.
inline constexpr std::string_view kRecordLookup =
    "SELECT CODIGO_NOVO,\n"
    "CASE WHEN RECEBIDO_EM >= CURRENT_TIMESTAMP - CAST(:DIAS AS INTEGER) THEN 1 ELSE 0 END\n"
    "FROM SRVDUNA_PEDIDO_RECEBIDO\n"
    "WHERE ASSINATURA=:ASSINATURA";
// The index that look-up goes by, made with the table (and added to a table made before it).
inline constexpr std::string_view kRecordIndex = "IX_SRVDUNA_PEDIDO_ANTIGO";
inline constexpr std::string_view kRecordIndexCreate =
    "CREATE INDEX IX_SRVDUNA_PEDIDO_ANTIGO ON SRVDUNA_PEDIDO_RECEBIDO (CODIGO_ANTIGO)";
// An expired record taken over by the order stored anew, or the code changed.
inline constexpr std::string_view kRecordRenew =
    "UPDATE SRVDUNA_PEDIDO_RECEBIDO SET\n"
    "CODIGO_ANTIGO=:CODIGO_ANTIGO,CODIGO_NOVO=:CODIGO_NOVO,RECEBIDO_EM=CURRENT_TIMESTAMP\n"
    "WHERE ASSINATURA=:ASSINATURA";
inline constexpr std::string_view kRecordPurge =
    "DELETE FROM SRVDUNA_PEDIDO_RECEBIDO\n"
    "WHERE RECEBIDO_EM < CURRENT_TIMESTAMP - CAST(:DIAS AS INTEGER)";

// [PEDIDOS] DiasRepeticao: for how many days a stored order is recognised when sent
// again (default 7, at most kMaxRepeatDays); 0 (or less) turns the record off.
inline constexpr int kDefaultRepeatDays = 7;
inline constexpr int kMaxRepeatDays = 36500;
int readRepeatDays(const IniFile& ini);

// Whether the record can be used on a database, and why not.
struct RecordTableState {
  bool usable = false;
  bool created = false;  // prepareRecordTable made the table just now
  bool missing = false;  // probeRecordTable: not there yet, but it can be made
  std::string problem;   // the database's message when not usable
};

// The connection's database as the record needs it: the table is created when
// missing, and the connection's user must be able to read, write and delete its rows
// (tried in a transaction that is rolled back). What it finds is kept for the process,
// per database and user, for recordUsable(). DbError when the database cannot be asked.
RecordTableState prepareRecordTable(db::Connection& conn);
// The same questions without creating or keeping anything (the table's creation is
// tried in a transaction that is rolled back), for a check of the configuration.
RecordTableState probeRecordTable(db::Connection& conn);
// One line for the operator about the state (for `days` of 0: the record is off).
std::string describeRecordTable(const RecordTableState& state, int days);

// For a batch on an open connection with no transaction (its own work commits and
// rolls back transactions of its own): whether the batch's orders go through the
// record. The first time for a database (and again every few minutes while it cannot
// be used) the table is prepared; when it cannot be used this is said once on stderr
// and the orders are stored without it. Once an hour (and at the first batch) records
// older than `days` days are deleted, in a transaction of their own.
// DbError when the database cannot be asked.
bool recordUsable(db::Connection& conn, int days);
// Forgets what was found for the connection's database, so the next batch prepares
// the table again (a batch failed on the table: dropped, rights taken away).
void forgetRecordTable(const db::Connection& conn);

}  // namespace duna::orders
