#pragma once
// HTTPS as the configuration file asks for it: [SERVER] PortaHttps (empty or 0: off),
// Certificado and ChavePrivada (PEM files; relative to the configuration file's folder).
// Neither given: the server's own self-signed certificate, made at the first start beside
// the configuration file and kept.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "host/self_check.h"
#include "service/tls_context.h"

namespace duna {

struct HttpsSettings {
  int32_t port = 0;  // 0: no HTTPS
  std::filesystem::path certificate, key;
  bool ownCertificate = false;  // neither file given: the server makes and keeps its own
};

HttpsSettings readHttpsSettings(const std::filesystem::path& iniFile);

// The certificate the listener serves, made first when it is the server's own and not
// there yet. Throws std::runtime_error with the reason when HTTPS cannot serve.
std::shared_ptr<TlsCertificates> openHttps(const HttpsSettings& settings);

// Nothing when HTTPS is off. Else the certificate's files (missing or unreadable, a key
// that is not the certificate's: failures), its fingerprint, and as warnings an expired
// one or one that expires within 30 days, and names it carries that this host lacks.
std::vector<Finding> checkHttps(const std::filesystem::path& iniFile);

}  // namespace duna
