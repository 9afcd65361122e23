/*
 * Turns the HTTPS keys of the [SERVER] section into a certificate path and a key path, then either
 * opens that pair for serving or reports on its condition. Both uses rest on readHttpsSettings():
 * openHttps() takes its result from the caller, while checkHttps() reads the file again itself.
 * Only openHttps() asks for a missing pair to be made; checkHttps() merely announces it.
 */
#include "host/https_setup.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "base/ini_file.h"
#include "base/text_codec.h"
#include "service/tls_certificate.h"

namespace duna {
namespace {

// A relative path lies beside the file the administrator edits (the link's target,
// in the package /etc/srvdunapedido/).
std::filesystem::path besideIni(const std::filesystem::path& iniFile, const std::string& value) {
  // An empty value would come out as the folder itself, so callers test for empty first. An
  // absolute path is kept as it is.
  std::filesystem::path p(value);
  return p.is_relative() ? editedIniPath(iniFile).parent_path() / p : p;
}

// The day is counted in UTC, so it can differ from the local date near midnight.
std::string dateText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The error_code overload keeps a failed lookup from throwing; such a path counts as absent.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

HttpsSettings readHttpsSettings(const std::filesystem::path& iniFile) {
  const IniFile ini(iniFile);
  HttpsSettings s;
  s.port = ini.readInteger("SERVER", "PortaHttps", 0);
  const std::string cert = ini.readString("SERVER", "Certificado", "");
  const std::string key = ini.readString("SERVER", "ChavePrivada", "");
  if (cert.empty() && key.empty()) {
    // Beside the configuration file, named as it is: srvdunapedido.crt and .key.
    s.ownCertificate = true;
    // Unlike besideIni(), this uses the path as given, without going through editedIniPath().
    const std::string stem = iniFile.stem().string();
    s.certificate = iniFile.parent_path() / (stem + ".crt");
    s.key = iniFile.parent_path() / (stem + ".key");
    return s;
  }
  // A key without a certificate leaves the certificate path empty, which is the mark openHttps()
  // and checkHttps() test for.
  s.certificate = cert.empty() ? std::filesystem::path() : besideIni(iniFile, cert);
  // A key left out is looked for in the certificate's own file (one PEM holding both).
  s.key = key.empty() ? s.certificate : besideIni(iniFile, key);
  return s;
}

std::shared_ptr<TlsCertificates> openHttps(const HttpsSettings& s) {
  if (s.certificate.empty())
    throw std::runtime_error("[SERVER] ChavePrivada is set without Certificado: give both, or neither for the "
                             "server's own certificate");
  // Both files must be absent: if just one exists, nothing is made and the pair goes to
  // TlsCertificates as it stands.
  if (s.ownCertificate && !present(s.certificate) && !present(s.key)) {
    makeSelfSignedCertificate(s.certificate, s.key, localHostNames());
    std::fprintf(stderr, "srvdunapedido: made the HTTPS certificate \"%s\" (its key \"%s\")\n", s.certificate.c_str(),
                 s.key.c_str());
  }
  return std::make_shared<TlsCertificates>(s.certificate, s.key);
}

// A failure ends the check with that single finding; warnings are gathered behind the
// certificate's own line.
std::vector<Finding> checkHttps(const std::filesystem::path& iniFile) {
  const HttpsSettings s = readHttpsSettings(iniFile);
  if (s.port <= 0) {
    // A missing Porta reads as 8080, so only an explicit 0 counts as HTTP turned off.
    if (IniFile(iniFile).readInteger("SERVER", "Porta", 8080) == 0)
      return {{"https", false, "[SERVER] Porta = 0 turns HTTP off, and PortaHttps is not set: the server would serve nothing"}};
    return {};
  }
  const std::string port = "port " + std::to_string(s.port);
  if (s.certificate.empty())
    return {{"https", false, port + ": [SERVER] ChavePrivada is set without Certificado"}};
  if (s.ownCertificate && !present(s.certificate) && !present(s.key))
    return {{"https", true, port + ": the server makes its own certificate at its first start: \"" +
                                s.certificate.string() + "\" (key \"" + s.key.string() + "\")"}};
  std::vector<Finding> out;
  CertificateFacts facts;
  try {
    facts = readCertificateFacts(s.certificate);
    if (!keyMatchesCertificate(s.certificate, s.key))
      return {{"https", false, port + ": the private key \"" + s.key.string() + "\" is not the key of the certificate \"" +
                                   s.certificate.string() + "\""}};
  } catch (const std::exception& e) {
    return {{"https", false, port + ": " + oneLine(e.what())}};
  }
  out.push_back({"https", true, port + ", certificate \"" + s.certificate.string() + "\" SHA-256 " + facts.fingerprint +
                                    ", valid until " + dateText(facts.notAfter)});
  const std::time_t now = std::time(nullptr);
  // Expiry is tested first, so the difference below is positive. The limit is 2,592,000 seconds:
  // 10 days left (864,000) warns, exactly 30 days does not.
  if (facts.notAfter <= now)
    out.push_back({"https", true, "the certificate expired on " + dateText(facts.notAfter) + ": clients refuse it", true});
  else if (facts.notAfter - now < 30L * 24 * 60 * 60)
    out.push_back({"https", true, "the certificate expires on " + dateText(facts.notAfter) + ", within 30 days", true});
  const HostNames host = localHostNames();
  std::vector<std::string> foreign;
  for (const auto& n : facts.dnsNames) {
    const bool wildcard = n.starts_with("*.");
    const bool ours = std::any_of(host.names.begin(), host.names.end(), [&](const std::string& h) {
      if (equalsNoCase(h, n)) return true;
      const size_t dot = h.find('.');
      // The wildcard stands for exactly one label: "*.example.com" gives ".example.com", which
      // matches "shop.example.com" but not "a.shop.example.com", whose rest is
      // ".shop.example.com". A host name without a dot never matches a wildcard.
      return wildcard && dot != std::string::npos && equalsNoCase(h.substr(dot), n.substr(1));
    });
    if (!ours) foreign.push_back(n);
  }
  for (const auto& a : facts.ipAddresses)
    if (std::find(host.addresses.begin(), host.addresses.end(), a) == host.addresses.end()) foreign.push_back(a);
  if (!foreign.empty()) {
    std::string list;
    for (const auto& f : foreign) list += (list.empty() ? "" : ", ") + f;
    out.push_back({"https", true, "the certificate names what this host is not (" + list +
                                      "): clients that reach it by another name refuse it", true});
  }
  return out;
}

}  // namespace duna
