#include "service/http_session.h"

#include "base/metrics.h"

namespace duna::http_session {

bool BodyBudget::take(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  Metrics::instance().bodyBytesHeld.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return true;
}

void BodyBudget::give(uint64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  Metrics::instance().bodyBytesHeld.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

beast::error_code Session::admitBody() {
  if (parser_.is_done()) return {};
  if (auto length = parser_.content_length()) {
    if (!takeBody(*length)) return kOverBudget;
  } else if (parser_.chunked()) {
    onChunk_ = [this](std::uint64_t size, beast::string_view, beast::error_code& e) {
      if (!takeBody(size)) e = kOverBudget;
    };
    parser_.on_chunk_header(onChunk_);
  }
  return {};
}

bool Session::takeBody(uint64_t n) {
  if (n == 0) return true;
  if (!listening_->bodies.take(n)) return false;
  bodyHeld_ += n;
  return true;
}

void Session::releaseBody() {
  if (bodyHeld_) listening_->bodies.give(bodyHeld_);
  bodyHeld_ = 0;
}

}  // namespace duna::http_session
