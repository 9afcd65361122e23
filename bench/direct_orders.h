#pragma once
// The order posting statements over the Firebird API alone, for the benchmarks'
// baselines: the messages, an attachment like the layer's, and the values of the
// benchmark's orders and items.
#include <firebird/Interface.h>
#include <firebird/Message.h>

#include <cstdio>
#include <exception>
#include <string>

#include "db/connection.h"
#include "db/sql_text.h"
#include "orders/post_pedido.h"

namespace duna::bench {

using namespace Firebird;

FB_MESSAGE(CodeOut, ThrowStatusWrapper, (FB_INTEGER, code));
FB_MESSAGE(OrderIn, ThrowStatusWrapper,
           (FB_INTEGER, codigo)(FB_INTEGER, cliente)(FB_INTEGER, vendedor)(FB_TIMESTAMP, data)(FB_DOUBLE, bruto)(
               FB_DOUBLE, desconto)(FB_VARCHAR(4), status)(FB_VARCHAR(2000), obs)(FB_TIMESTAMP, validade)(
               FB_INTEGER, cond)(FB_TIMESTAMP, prevista)(FB_INTEGER, nrped)(FB_DOUBLE, liquido));
FB_MESSAGE(ProductIn, ThrowStatusWrapper, (FB_INTEGER, codigo));
FB_MESSAGE(ProductOut, ThrowStatusWrapper, (FB_INTEGER, codigo)(FB_VARCHAR(24), unidade)(FB_VARCHAR(12), tipo));
FB_MESSAGE(ItemIn, ThrowStatusWrapper,
           (FB_INTEGER, codped)(FB_INTEGER, seq)(FB_INTEGER, codprod)(FB_DOUBLE, qtd)(FB_DOUBLE, unit)(
               FB_DOUBLE, total)(FB_VARCHAR(24), unidade)(FB_VARCHAR(12), tipo)(FB_INTEGER, codcli)(FB_DOUBLE, totprod));

// Read committed, record versions, wait: the layer's transactions.
inline constexpr unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                         isc_tpb_rec_version, isc_tpb_wait};

// Attaches with the user, the password and the UTF8 connection character set.
inline IAttachment* attachDirect(IMaster* master, ThrowStatusWrapper& st, const db::ConnectionSettings& s) {
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, s.userName.c_str());
  dpb->insertString(&st, isc_dpb_password, s.password.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
  IProvider* prov = master->getDispatcher();
  IAttachment* att = prov->attachDatabase(&st, s.database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  prov->release();
  dpb->dispose();
  return att;
}

inline void setDate(IMaster* master, FbTimestamp& t, const db::DateTime& d) {
  t.date.encode(master->getUtilInterface(), d.year, d.month, d.day);
  t.time.encode(master->getUtilInterface(), 0, 0, 0, 0);
}

// The benchmark's order: 100 gross, 10 discount, stored under `code`.
inline void fillOrder(IMaster* master, OrderIn& in, int32_t code, const db::DateTime& orderDate,
                      const db::DateTime& today) {
  in.clear();
  in->codigo = code;
  in->cliente = 10;
  in->vendedor = 3;
  setDate(master, in->data, orderDate);
  in->bruto = 100.0;
  in->desconto = 10.0;
  in->status.set("N");
  in->obs.set("Entregar pela manha");
  setDate(master, in->validade, today);
  in->cond = 0;
  setDate(master, in->prevista, today);
  in->nrped = code;
  in->liquido = 110.0;
}

// The product's unit and type, empty when there is no such product.
inline void readProduct(IMaster* master, ThrowStatusWrapper& st, IStatement* lookup, ITransaction* tra, int32_t product,
                        std::string& unidade, std::string& tipo) {
  ProductIn key(&st, master);
  key.clear();
  key->codigo = product;
  ProductOut found(&st, master);
  unidade.clear();
  tipo.clear();
  IResultSet* rs = lookup->openCursor(&st, tra, key.getMetadata(), key.getData(), found.getMetadata(), 0);
  if (rs->fetchNext(&st, found.getData()) == IStatus::RESULT_OK) {
    unidade.assign(found->unidade.str, found->unidade.length);
    tipo.assign(found->tipo.str, found->tipo.length);
  }
  rs->close(&st);
}

// Item `seq` of the order: product `seq`, 2 x 25, total 50 less the order's discount.
inline void fillItem(ItemIn& it, int32_t code, int seq, const std::string& unidade, const std::string& tipo) {
  it.clear();
  it->codped = code;
  it->seq = seq;
  it->codprod = seq;
  it->qtd = 2.0;
  it->unit = 25.0;
  it->total = 40.0;
  it->unidade.set(unidade.c_str());
  it->tipo.set(tipo.c_str());
  it->codcli = 10;
  it->totprod = 50.0;
}

// The order statements over the Firebird API on one attachment, prepared once: the
// direct client that the order benchmarks measure the server against.
class DirectOrderClient {
 public:
  explicit DirectOrderClient(const db::ConnectionSettings& s) {
    att_ = attachDirect(master_, st_, s);
    ITransaction* tra = begin();
    nextCode_ = prepare(tra, "SELECT MAX(CODIGO)\nFROM OSPEDIDO");
    order_ = prepare(tra, db::parseNamedParams(orders::kOrderInsert).text);
    product_ = prepare(tra, db::parseNamedParams(orders::kProductLookup).text);
    item_ = prepare(tra, db::parseNamedParams(orders::kItemInsert).text);
    counter_ = prepare(tra, std::string(orders::kCounterUpdate));
    tra->commit(&st_);
  }
  ~DirectOrderClient() {
    for (IStatement* s : {nextCode_, order_, product_, item_, counter_}) s->free(&st_);
    att_->detach(&st_);
    st_.dispose();
  }

  // `orders` orders of `items` items each, the counter update, one commit.
  void store(int orders, int items) {
    ITransaction* tra = begin();
    for (int o = 0; o < orders; ++o) storeOrder(tra, items);
    counter_->execute(&st_, tra, nullptr, nullptr, nullptr, nullptr);
    tra->commit(&st_);
  }

 private:
  ITransaction* begin() { return att_->startTransaction(&st_, sizeof kTpb, kTpb); }
  IStatement* prepare(ITransaction* tra, const std::string& sql) {
    return att_->prepare(&st_, tra, 0, sql.c_str(), SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
  }

  void storeOrder(ITransaction* tra, int items) {
    CodeOut code(&st_, master_);
    IResultSet* rs = nextCode_->openCursor(&st_, tra, nullptr, nullptr, code.getMetadata(), 0);
    const int32_t next = rs->fetchNext(&st_, code.getData()) == IStatus::RESULT_OK && !code->codeNull ? code->code + 1 : 1;
    rs->close(&st_);

    OrderIn in(&st_, master_);
    fillOrder(master_, in, next, db::DateTime{2025, 12, 9, 0, 0, 0, 0}, db::DateTime{2026, 12, 15, 0, 0, 0, 0});
    order_->execute(&st_, tra, in.getMetadata(), in.getData(), nullptr, nullptr);

    for (int i = 1; i <= items; ++i) {
      std::string unidade, tipo;
      readProduct(master_, st_, product_, tra, i, unidade, tipo);
      ItemIn it(&st_, master_);
      fillItem(it, next, i, unidade, tipo);
      item_->execute(&st_, tra, it.getMetadata(), it.getData(), nullptr, nullptr);
    }
  }

  IMaster* master_ = fb_get_master_interface();
  ThrowStatusWrapper st_{master_->getStatus()};
  IAttachment* att_ = nullptr;
  IStatement *nextCode_ = nullptr, *order_ = nullptr, *product_ = nullptr, *item_ = nullptr, *counter_ = nullptr;
};

// Runs a benchmark's body; a failure is printed with the database client's own text
// and gives exit status 1.
template <class F>
int runReporting(F&& body) {
  try {
    body();
  } catch (const FbException& e) {
    char buf[1024];
    fb_get_master_interface()->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
    std::fprintf(stderr, "bench failed: %s\n", buf);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace duna::bench
