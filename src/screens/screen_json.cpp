/*
 * Turns stored screen items into JSON, either as a flat list or grouped into cards. The value
 * builders make the Boost.JSON objects and the text functions only serialize them, so both forms
 * carry the same members. Grouping follows the view: by request on the expo, by card elsewhere.
 * Only openCardsValue queries the database; the other functions work on what they are handed.
 */
#include "screens/screen_json.h"

#include <algorithm>
#include <map>

#include "base/json_writer.h"

namespace duna::screens {

namespace json = boost::json;

namespace {

// None leaves the switch and becomes JSON null, so the member is present in each entry even
// without a ticket.
json::value ticketValue(Ticket t) {
  switch (t) {
    case Ticket::Pending:
      return "pendente";
    case Ticket::Printed:
      return "impresso";
    case Ticket::None:
      break;
  }
  return nullptr;
}

}  // namespace

json::object itemValue(std::string_view screen, const ScreenItem& it) {
  json::object o;
  o["id"] = it.id;
  o["tela"] = it.tela.empty() ? screen : std::string_view(it.tela);
  o["cartao"] = it.card;
  o["cod_mesa"] = it.codMesa;
  o["seq_item"] = it.seqItem;
  o["produto"] = it.produto;
  o["quantidade"] = jsonNumber(it.quantidade);
  o["obs"] = it.obs;
  o["enviado"] = isoText(it.enviado);
  o["pronto"] = it.pronto ? json::value(isoText(*it.pronto)) : json::value(nullptr);
  o["cancelado"] = it.cancelado;
  o["ticket"] = ticketValue(it.ticket);
  o["pedido"] = it.pedido;
  return o;
}

json::object itemsValue(std::string_view screen, const std::vector<ScreenItem>& items) {
  json::array list;
  list.reserve(items.size());
  for (const auto& it : items) list.emplace_back(itemValue(screen, it));
  json::object o;
  o["tela"] = screen;
  o["itens"] = std::move(list);
  return o;
}

// Works in two passes: the first gathers items into cards, the second writes them out. Cards hold
// pointers into `items`, and `cards` points into `byId`, whose nodes stay in place, so nothing may
// be erased from either before the JSON is built.
json::object cardsValue(std::string_view screen, const std::vector<ScreenItem>& items, const ScreenView& view,
                        bool newestFirst) {
  struct Card {
    int64_t id = 0;
    int32_t mesa = 0;
    int64_t sent = 0;     // the first item's
    int64_t cleared = 0;  // the last item made ready (the expo: when it was served)
    bool complete = true;
    std::vector<const ScreenItem*> items;
  };
  std::map<int64_t, Card> byId;
  std::vector<int64_t> order;  // as the rows came (recent cards: the latest first)
  for (const auto& it : items) {
    // On the expo, items of cards 4 and 6 that share request 4 become one card with id 4; keyed by
    // card they would be two.
    const int64_t key = view.expo ? it.pedido : it.card;
    auto [pos, fresh] = byId.try_emplace(key);
    Card& c = pos->second;
    const int64_t sent = epochMillis(it.enviado);
    if (fresh) {
      c.id = key;
      c.mesa = it.codMesa;
      c.sent = sent;
      order.push_back(key);
    }
    // The earliest time wins whatever the row order: items sent at 5000 and 3000 give a card sent
    // at 3000.
    c.sent = std::min(c.sent, sent);
    const auto& cleared = view.expo ? it.servido : it.pronto;
    // Stays 0 until one of the items has the stamp; after that the latest wins, so 7000 and 9000
    // give 9000.
    if (cleared) c.cleared = std::max(c.cleared, epochMillis(*cleared));
    c.complete = c.complete && it.pronto.has_value();
    c.items.push_back(&it);
  }
  std::vector<const Card*> cards;
  for (int64_t id : order) cards.push_back(&byId[id]);
  // Equal sending times fall back to the id, so two such cards do not swap places between calls.
  if (!newestFirst)
    std::stable_sort(cards.begin(), cards.end(), [](const Card* a, const Card* b) {
      return a->sent != b->sent ? a->sent < b->sent : a->id < b->id;
    });
  json::array list;
  list.reserve(cards.size());
  for (const Card* c : cards) {
    json::array entries;
    entries.reserve(c->items.size());
    for (const ScreenItem* it : c->items) {
      json::object e;
      e["id"] = it->id;
      e["seq"] = it->seqItem;
      e["produto"] = it->produto;
      e["quantidade"] = jsonNumber(it->quantidade);
      e["obs"] = it->obs;
      e["pronto"] = it->pronto.has_value();
      e["cancelado"] = it->cancelado;
      e["ticket"] = ticketValue(it->ticket);
      e["tela"] = it->tela.empty() ? screen : std::string_view(it->tela);
      entries.emplace_back(std::move(e));
    }
    json::object card;
    card["id"] = c->id;
    card["mesa"] = c->mesa;
    card["enviado"] = c->sent;
    card["pronto"] = c->cleared;
    card["itens"] = std::move(entries);
    card["completo"] = c->complete;
    list.emplace_back(std::move(card));
  }
  json::object o;
  o["tela"] = screen;
  o["cartoes"] = std::move(list);
  o["aviso_minutos"] = view.warnMinutes;
  o["alerta_minutos"] = view.alertMinutes;
  o["expo"] = view.expo;
  return o;
}

// Copies the members behind `agora`, because a Boost.JSON object keeps insertion order. The
// argument stays untouched, so cards built once can be sent with different clock readings.
json::object withNow(const json::object& cards, int64_t nowMillis) {
  json::object o;
  o.reserve(cards.size() + 1);
  o["agora"] = nowMillis;
  for (const auto& m : cards) o.emplace(m.key(), m.value());
  return o;
}

std::string itemJson(std::string_view screen, const ScreenItem& item) { return jsonText(itemValue(screen, item)); }
std::string itemsJson(std::string_view screen, const std::vector<ScreenItem>& items) {
  return jsonText(itemsValue(screen, items));
}
std::string cardsJson(std::string_view screen, const std::vector<ScreenItem>& items, const ScreenView& view,
                      bool newestFirst) {
  return jsonText(cardsValue(screen, items, view, newestFirst));
}

// The view picks both the rows and the grouping, so it must belong to this screen: with an expo
// view the rows of all stations are read and `screen` is only the name written out.
json::object openCardsValue(db::Connection& conn, std::string_view screen, const ScreenView& view) {
  return cardsValue(screen, openCardItems(conn, view.expo ? kEveryStation : Station(screen)), view);
}

}  // namespace duna::screens
