#pragma once
// The TLS side of the service: the certificate and key it presents, read again when
// their files change, and what the HTTPS connections count.
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace duna {

// The certificate's SHA-256 fingerprint as clients show it: 32 upper-case hex pairs
// joined by ":". `pem` holds the certificate (the first of a chain).
std::string certificateFingerprint(const std::string& pem);

// The server's certificate (PEM, the server's own first, then its chain) and private
// key, as one context per I/O thread. Each new connection asks its thread's context:
// when a file has changed since it was read (identity, size or time), both are read
// again and new connections get the new certificate; connections already open keep
// theirs. A pair that cannot be read or does not match keeps the last good one (and
// says so once on stderr) until the files change again.
// Each thread's context lives in an OpenSSL library context of its own, so that the
// threads' handshakes share no lock or reference count of OpenSSL's (with one library
// context for all, they contend on them); all of them take the same session-ticket keys,
// so that a ticket issued on one thread resumes on any other.
class TlsCertificates {
 public:
  // Throws std::runtime_error with the reason when the pair cannot be used.
  TlsCertificates(std::filesystem::path certificate, std::filesystem::path key);
  ~TlsCertificates();

  std::shared_ptr<boost::asio::ssl::context> context(size_t thread);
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
  struct PerThread;
  static constexpr size_t kThreads = 1024;  // the I/O threads that get a context of their own
  Stamps stamps() const;
  // With m_ held: reads the files again when `now` differs from the last reading.
  void refresh(const Stamps& now);
  // Reads both files into a new context of the library context `lib` (none: OpenSSL's
  // default one); throws with the reason.
  std::shared_ptr<boost::asio::ssl::context> load(std::shared_ptr<void> lib, std::string* fingerprint) const;

  const std::filesystem::path certificate_, key_;
  std::mutex m_;
  Stamps seen_;  // of the last reading, good or not
  std::atomic<uint64_t> generation_{1};  // of the last good reading
  unsigned char ticketKeys_[80] = {};  // of that generation
  std::shared_ptr<boost::asio::ssl::context> checked_;  // that reading, in the default library context
  // Slot i is touched by I/O thread i alone (made by it, then read and changed by it).
  std::vector<std::unique_ptr<PerThread>> threads_;
  std::string fingerprint_;
};

// Counted for the operator (Prometheus text, see Metrics).
enum class TlsFailure { timeout, closed, plainHttp, version, cipher, certificate, protocol };
void countTlsHandshake(bool resumed);
void countTlsFailure(TlsFailure kind);
// The kind of a failed handshake's error (timeouts are told by the caller).
TlsFailure tlsFailureKind(const boost::system::error_code& ec);

}  // namespace duna
