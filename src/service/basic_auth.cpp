/*
 * Decides whether a request may proceed under HTTP Basic authentication: no value means it may,
 * otherwise the result is the 401 response to send. The scheme is checked first, then whether
 * credentials are configured, and only then the decoded user name and password.
 */
#include "service/basic_auth.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "base/base64.h"
#include "base/text_codec.h"

namespace duna {
namespace {

constexpr std::string_view kUnsupportedScheme = "Unsupported authorization scheme.";
constexpr std::string_view kUnauthorizedPage =
    "<html><head><title>401 Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>";

bool constantTimeEquals(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  // A length difference must count by itself: the shorter text is read as zero-padded, so "a" and
  // "a" plus a zero byte would otherwise match.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

HttpResponse unauthorized() {
  HttpResponse res;
  res.status = 401;
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");
  res.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Provide Authentication\"");
  return res;
}

}  // namespace

// A null `auth` passes only when both configured credentials are empty; another scheme is refused
// even then.
std::optional<HttpResponse> refuseAuthorization(const std::string* auth, const HttpServiceSettings& settings) {
  if (auth) {
    auto sp = auth->find(' ');
    if (!equalsNoCase(auth->substr(0, sp), "Basic")) {
      HttpResponse res = unauthorized();
      res.body = kUnsupportedScheme;
      return res;
    }
  }
  if (settings.userName.empty() && settings.password.empty()) return std::nullopt;
  bool ok = false;
  if (auth) {
    auto sp = auth->find(' ');
    std::string decoded;
    try {
      // Malformed Base64 leaves `decoded` empty, so it has no colon and ends in the 401 below.
      decoded = base64Decode(sp == std::string::npos ? std::string() : auth->substr(sp + 1));
    } catch (const std::invalid_argument&) {
    }
    // The first colon splits the pair, so a password may contain colons: "u:a:b" gives user "u"
    // and password "a:b".
    auto colon = decoded.find(':');
    if (colon != std::string::npos) {
      // A password without a user name: any user name goes with it.
      bool userOk = settings.userName.empty() ||
                    constantTimeEquals(std::string_view(decoded).substr(0, colon), settings.userName);
      bool passOk = constantTimeEquals(std::string_view(decoded).substr(colon + 1), settings.password);
      ok = userOk && passOk;
    }
  }
  if (ok) return std::nullopt;
  HttpResponse res = unauthorized();
  res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  res.body = kUnauthorizedPage;
  return res;
}

}  // namespace duna
