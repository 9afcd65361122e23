#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "screens/screen_settings.h"
#include "screens/screen_store.h"

namespace duna::screens {

// The JSON of the screens' paths and feed, built as Boost.JSON values (members in the
// order shown) and written by jsonText (base/json_writer.h). Numbers never follow the
// locale.
//
// The cards (the feed's "estado" event, with "agora" first; GET recentes/):
//   {"agora":<ms>, "tela":"Chapa",
//    "cartoes":[{"id":4, "mesa":5, "enviado":<ms>, "pronto":<ms, 0 while open>,
//                "itens":[{"id":17, "seq":3, "produto":"X-Burguer", "quantidade":2,
//                          "obs":"sem cebola", "pronto":false,
//                          "cancelado":false,   its MESA_ITEM row is gone or holds less
//                          "ticket":null,       null: no ticket; "pendente": not out yet;
//                                               "impresso": it came out
//                          "tela":"Chapa"}],    the station the item is made at
//                "completo":false}],            every item ready at its station
//    "aviso_minutos":5, "alerta_minutos":10,    the thresholds of [TELAS]
//    "expo":false}                              the expo: every station's cards
// On the expo a card is one request for one table (its id is the request's number, for
// cartoes/<id>/pronto/: served), its items those of every station, and "pronto" the
// moment it was served; items of a request stay on the expo until it is served.
//
// The feed's other events: "falha" {"mensagem":...} while the database cannot be read;
// "removida" {"tela":"Chapa","mensagem":"Tela não encontrada"} once the screen is no
// longer in [TELAS] (the stream stays open: "estado" follows if it comes back).

// One entry of itens/: {"id":17,"tela":"Chapa","cartao":4,"cod_mesa":5,"seq_item":3,
// "produto":"X-Burguer","quantidade":2,"obs":"sem cebola",
// "enviado":"2027-01-02T20:53:09.000","pronto":null,"cancelado":false,"ticket":null,
// "pedido":4}; "tela" is the item's station (on the expo too).
boost::json::object itemValue(std::string_view screen, const ScreenItem& item);
// {"tela":"Chapa","itens":[entries...]}
boost::json::object itemsValue(std::string_view screen, const std::vector<ScreenItem>& items);
// The cards the page shows, oldest first (newestFirst: as the rows came), as above.
boost::json::object cardsValue(std::string_view screen, const std::vector<ScreenItem>& items, const ScreenView& view,
                               bool newestFirst = false);
// The cards with "agora":<ms> (the database's clock) as their first member.
boost::json::object withNow(const boost::json::object& cards, int64_t nowMillis);

// The texts of the above.
std::string itemJson(std::string_view screen, const ScreenItem& item);
std::string itemsJson(std::string_view screen, const std::vector<ScreenItem>& items);
std::string cardsJson(std::string_view screen, const std::vector<ScreenItem>& items, const ScreenView& view,
                      bool newestFirst = false);

// The open cards of a screen as the page shows them (the expo: of every station), read
// in the connection's transaction (or in statements of their own).
boost::json::object openCardsValue(db::Connection& conn, std::string_view screen, const ScreenView& view);

}  // namespace duna::screens
