#pragma once
// The TLS side of the service: the certificate and key it presents, read again when
// their files change, and what the HTTPS connections count.
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace duna {

// The certificate's SHA-256 fingerprint as clients show it: 32 upper-case hex pairs
// joined by ":". `pem` holds the certificate (the first of a chain).
std::string certificateFingerprint(const std::string& pem);

// The server's certificate (PEM, the server's own first, then its chain) and private
// key, as one context for every connection. Each new connection asks for the context:
// when a file has changed since it was read (identity, size or time), both are read
// again and new connections get the new context; connections already open keep theirs.
// A pair that cannot be read or does not match keeps the last good one (and says so
// once on stderr) until the files change again.
class TlsCertificates {
 public:
  // Throws std::runtime_error with the reason when the pair cannot be used.
  TlsCertificates(std::filesystem::path certificate, std::filesystem::path key);

  std::shared_ptr<boost::asio::ssl::context> context();
  // Of the certificate in use.
  std::string fingerprint();
  const std::filesystem::path& certificateFile() const { return certificate_; }

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  struct Stamps {
    Stamp cert, key;
    bool operator==(const Stamps& o) const { return cert == o.cert && key == o.key; }
  };
  Stamps stamps() const;
  // Reads both files into a new context; throws with the reason.
  std::shared_ptr<boost::asio::ssl::context> load(std::string& fingerprint) const;

  const std::filesystem::path certificate_, key_;
  std::mutex m_;
  Stamps seen_;  // of the last reading, good or not
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::string fingerprint_;
};

// Counted for the operator (Prometheus text, see Metrics).
enum class TlsFailure { timeout, closed, plainHttp, version, cipher, certificate, protocol };
void countTlsHandshake(bool resumed);
void countTlsFailure(TlsFailure kind);
// The kind of a failed handshake's error (timeouts are told by the caller).
TlsFailure tlsFailureKind(const boost::system::error_code& ec);

}  // namespace duna
