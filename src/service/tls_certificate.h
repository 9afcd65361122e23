#pragma once
// Certificates on disk: what one says, whether a key is its own, and the self-signed
// one the server makes for itself when it is given none.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace duna {

struct CertificateFacts {
  std::string fingerprint;  // SHA-256, "AB:CD:..."
  std::string subject;      // its common name
  std::time_t notBefore = 0, notAfter = 0;
  std::vector<std::string> dnsNames;     // subject alternative names (or the common name when none)
  std::vector<std::string> ipAddresses;  // as inet_ntop writes them
};

// The first certificate of a PEM file. Throws std::runtime_error with the reason.
CertificateFacts readCertificateFacts(const std::filesystem::path& pem);
// Whether the PEM private key in `key` belongs to the first certificate of `certificate`;
// throws when either cannot be read.
bool keyMatchesCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key);

// What this host answers to without asking a name server: its host name (and the
// ".local" name of the local network's multicast DNS), "localhost", and the addresses
// of its interfaces (IPv6 link-local ones aside, whose zone a certificate cannot hold).
struct HostNames {
  std::vector<std::string> names, addresses;
};
HostNames localHostNames();

// Writes a self-signed ECDSA P-256 certificate valid for ten years, naming `host`'s
// names and addresses, and its key (readable by this process's user only). Each file
// is written beside itself and renamed into place; a path that is a link is written
// at the link's target. Throws std::runtime_error with the reason.
void makeSelfSignedCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key,
                               const HostNames& host);

}  // namespace duna
