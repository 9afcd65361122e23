#include "screens/screen_json.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "dataset/json_text.h"

namespace duna::screens {

namespace {

std::string text(std::string_view s) { return "\"" + escapeJsonText(s) + "\""; }

std::string number(const std::optional<double>& v) {
  if (!v) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
  if (ec != std::errc()) return "null";
  return std::string(buf, end);
}

}  // namespace

std::string itemJson(std::string_view screen, const ScreenItem& it) {
  return "{\"id\":" + std::to_string(it.id) + ",\"tela\":" + text(screen) + ",\"cartao\":" + std::to_string(it.card) +
         ",\"cod_mesa\":" + std::to_string(it.codMesa) + ",\"seq_item\":" + std::to_string(it.seqItem) +
         ",\"produto\":" + text(it.produto) + ",\"quantidade\":" + number(it.quantidade) + ",\"obs\":" + text(it.obs) +
         ",\"enviado\":" + text(isoText(it.enviado)) +
         ",\"pronto\":" + (it.pronto ? text(isoText(*it.pronto)) : std::string("null")) + "}";
}

std::string itemsJson(std::string_view screen, const std::vector<ScreenItem>& items) {
  std::string out = "{\"tela\":" + text(screen) + ",\"itens\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += itemJson(screen, items[i]);
  }
  return out + "]}";
}

std::string cardsJson(std::string_view screen, const std::vector<ScreenItem>& items, bool newestFirst) {
  struct Card {
    int64_t id = 0;
    int32_t mesa = 0;
    int64_t sent = 0;     // the first item's
    int64_t cleared = 0;  // the last item made ready
    std::vector<const ScreenItem*> items;
  };
  std::map<int64_t, Card> byId;
  std::vector<int64_t> order;  // as the rows came (recent cards: the latest first)
  for (const auto& it : items) {
    auto [pos, fresh] = byId.try_emplace(it.card);
    Card& c = pos->second;
    const int64_t sent = epochMillis(it.enviado);
    if (fresh) {
      c.id = it.card;
      c.mesa = it.codMesa;
      c.sent = sent;
      order.push_back(it.card);
    }
    c.sent = std::min(c.sent, sent);
    if (it.pronto) c.cleared = std::max(c.cleared, epochMillis(*it.pronto));
    c.items.push_back(&it);
  }
  std::vector<const Card*> cards;
  for (int64_t id : order) cards.push_back(&byId[id]);
  if (!newestFirst)
    std::stable_sort(cards.begin(), cards.end(), [](const Card* a, const Card* b) {
      return a->sent != b->sent ? a->sent < b->sent : a->id < b->id;
    });
  std::string out = "{\"tela\":" + text(screen) + ",\"cartoes\":[";
  for (size_t k = 0; k < cards.size(); ++k) {
    const Card& c = *cards[k];
    if (k) out += ',';
    out += "{\"id\":" + std::to_string(c.id) + ",\"mesa\":" + std::to_string(c.mesa) +
           ",\"enviado\":" + std::to_string(c.sent) + ",\"pronto\":" + std::to_string(c.cleared) + ",\"itens\":[";
    for (size_t i = 0; i < c.items.size(); ++i) {
      const ScreenItem& it = *c.items[i];
      if (i) out += ',';
      out += "{\"id\":" + std::to_string(it.id) + ",\"seq\":" + std::to_string(it.seqItem) +
             ",\"produto\":" + text(it.produto) + ",\"quantidade\":" + number(it.quantidade) +
             ",\"obs\":" + text(it.obs) + ",\"pronto\":" + (it.pronto ? "true" : "false") + "}";
    }
    out += "]}";
  }
  return out + "]}";
}

std::string withNow(const std::string& cards, int64_t nowMillis) {
  // {"tela":...  ->  {"agora":<ms>,"tela":...
  return "{\"agora\":" + std::to_string(nowMillis) + "," + cards.substr(1);
}

}  // namespace duna::screens
