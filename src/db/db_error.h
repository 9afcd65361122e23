#pragma once
#include <stdexcept>

namespace duna::db {

// A failure of the database layer; what() is the database client's own message
// (or ours, for misuse such as an unknown parameter name).
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The row is locked by another transaction that is still running (lock conflict,
// update conflict, deadlock): what a transaction that does not wait on locks gets.
class DbLockConflict : public DbError {
 public:
  using DbError::DbError;
};

// The embedded engine cannot open the file: another process has it open (in the
// engine's default mode only one process may).
class DbFileInUse : public DbError {
 public:
  using DbError::DbError;
};

// A statement refused before it ran because it would commit, roll back or start a
// transaction (the connection owns its transactions).
class TransactionControlRefused : public DbError {
 public:
  using DbError::DbError;
};

// A statement that wrote (or tried to) in a read-only transaction: Firebird refuses it
// there, and nothing of it stays.
class DbReadOnlyRefused : public DbError {
 public:
  using DbError::DbError;
};

}  // namespace duna::db
