#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "screens/screen_store.h"

namespace duna::screens {

// The JSON texts of the screens' paths and feed. Numbers never follow the locale.

// One entry: {"id":17,"tela":"Chapa","cartao":4,"cod_mesa":5,"seq_item":3,
// "produto":"X-Burguer","quantidade":2,"obs":"sem cebola",
// "enviado":"2027-01-02T20:53:09.000","pronto":null}
std::string itemJson(std::string_view screen, const ScreenItem& item);
// {"tela":"Chapa","itens":[entries...]}
std::string itemsJson(std::string_view screen, const std::vector<ScreenItem>& items);
// The cards the page shows, oldest first: {"tela":...,"cartoes":[{"id":4,"mesa":5,
// "enviado":<ms>,"itens":[{"id":17,"seq":3,"produto":...,"quantidade":2,"obs":...,
// "pronto":false}]}]}; with `now`, also "agora":<ms> (the database's clock).
std::string cardsJson(std::string_view screen, const std::vector<ScreenItem>& items, bool newestFirst = false);
std::string withNow(const std::string& cards, int64_t nowMillis);

}  // namespace duna::screens
