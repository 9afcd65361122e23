#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "screens/screen_store.h"

namespace duna::screens {

// The JSON of the screens' paths and feed, built as Boost.JSON values (members in the
// order shown) and written by jsonText (base/json_writer.h). Numbers never follow the
// locale.

// One entry: {"id":17,"tela":"Chapa","cartao":4,"cod_mesa":5,"seq_item":3,
// "produto":"X-Burguer","quantidade":2,"obs":"sem cebola",
// "enviado":"2027-01-02T20:53:09.000","pronto":null}
boost::json::object itemValue(std::string_view screen, const ScreenItem& item);
// {"tela":"Chapa","itens":[entries...]}
boost::json::object itemsValue(std::string_view screen, const std::vector<ScreenItem>& items);
// The cards the page shows, oldest first (newestFirst: as the rows came): {"tela":...,
// "cartoes":[{"id":4,"mesa":5,"enviado":<ms>,"pronto":<ms>,"itens":[{"id":17,"seq":3,
// "produto":...,"quantidade":2,"obs":...,"pronto":false}]}]}.
boost::json::object cardsValue(std::string_view screen, const std::vector<ScreenItem>& items,
                               bool newestFirst = false);
// The cards with "agora":<ms> (the database's clock) as their first member.
boost::json::object withNow(const boost::json::object& cards, int64_t nowMillis);

// The texts of the above.
std::string itemJson(std::string_view screen, const ScreenItem& item);
std::string itemsJson(std::string_view screen, const std::vector<ScreenItem>& items);
std::string cardsJson(std::string_view screen, const std::vector<ScreenItem>& items, bool newestFirst = false);

}  // namespace duna::screens
