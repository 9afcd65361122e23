/*
 * Decides from a request's head whether its body may be read, and counts admitted bytes against a
 * shared budget. Session reserves the declared length at once, or each chunk as its header
 * arrives, and keeps the sum in bodyHeld_ so that releaseBody can return exactly that.
 */
#include "service/basic_auth.h"
#include "service/http_session.h"

#include "base/metrics.h"

namespace duna::http_session {

bool BodyBudget::take(const std::string& address, uint64_t n) {
  std::lock_guard lock(m_);
  // Compared by subtraction so that a huge n cannot wrap the sum: with limit_ 100 and used_ 70, 40
  // is refused since 30 remain.
  if (n > limit_ || used_ > limit_ - n) return false;
  auto it = byAddress_.try_emplace(address, 0).first;
  if (n > perAddress_ || it->second > perAddress_ - n) {
    // Drops the entry just made for a refused address, so the map does not fill with zero counts.
    if (it->second == 0) byAddress_.erase(it);
    return false;
  }
  it->second += n;
  used_ += n;
  Metrics::instance().bodyBytesHeld.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return true;
}

void BodyBudget::give(const std::string& address, uint64_t n) {
  std::lock_guard lock(m_);
  used_ -= n;
  Metrics::instance().bodyBytesHeld.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second -= n;
  if (it->second == 0) byAddress_.erase(it);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

std::optional<HttpResponse> Session::refuseUnauthorized() const {
  const auto& msg = parser_.get();
  auto field = msg.find(http::field::authorization);
  if (field == msg.end()) return refuseAuthorization(nullptr, listening_->settings);
  const std::string value(field->value());
  return refuseAuthorization(&value, listening_->settings);
}

beast::error_code Session::admitBody() {
  if (parser_.is_done()) return {};
  if (auto length = parser_.content_length()) {
    if (!takeBody(*length)) return kOverBudget;
  } else if (parser_.chunked()) {
    // Kept in a member because the parser stores a reference to the callback, not a copy.
    onChunk_ = [this](std::uint64_t size, beast::string_view, beast::error_code& e) {
      if (!takeBody(size)) e = kOverBudget;
    };
    parser_.on_chunk_header(onChunk_);
  }
  return {};
}

bool Session::takeBody(uint64_t n) {
  if (n == 0) return true;
  if (!listening_->bodies.take(address_, n)) return false;
  bodyHeld_ += n;
  return true;
}

void Session::releaseBody() {
  if (bodyHeld_) listening_->bodies.give(address_, bodyHeld_);
  // Zeroed so that a second call, such as the destructor's, returns nothing twice.
  bodyHeld_ = 0;
}

}  // namespace duna::http_session
