#pragma once
#include <mutex>
#include <utility>

#include "db/connection.h"

namespace duna::db {

// A connection that several threads use, one at a time: each use holds the lock for
// as long as the returned handle lives.
class SharedConnection {
 public:
  class Lease {
   public:
    Lease(std::mutex& m, Connection& c) : lock_(m), conn_(&c) {}
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  explicit SharedConnection(Connection& conn) : conn_(conn) {}
  // Each use starts on a live attachment: one the server dropped is closed first and
  // the next statement attaches again.
  Lease lease() {
    Lease l(mutex_, conn_);
    conn_.refresh();
    return l;
  }

 private:
  std::mutex mutex_;
  Connection& conn_;
};

}  // namespace duna::db
