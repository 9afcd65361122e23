/*
 * Loads the server's certificate and key into OpenSSL contexts, gives each I/O thread its own, and
 * counts how handshakes end. A connection's call to context() stats both files and returns the
 * thread's context while the stamps and the generation number still match. Otherwise it takes m_,
 * where refresh() loads the changed pair into checked_, renews the ticket keys and advances
 * generation_, after which the thread loads a copy for itself. generation_ is atomic because the
 * fast path reads it without the mutex.
 */
#include "service/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/metrics.h"

namespace duna {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's forward-secret AEAD suites (TLS 1.3 keeps OpenSSL's own three).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr const char* kGroups = "X25519:P-256:P-384";

// OpenSSL's queued errors as one text, the queue emptied.
std::string openSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A00018F:SSL routines::ee key too small": the part after the codes
    std::string_view s = buf;
    // The inner find gives the first colon, so lib is the second: index 14 in the sample above,
    // leaving "SSL routines::ee key too small". Text with fewer than two colons is kept whole.
    const size_t lib = s.find(':', s.find(':') + 1);
    if (lib != std::string_view::npos) s = s.substr(lib + 1);
    if (!text.empty()) text += "; ";
    text += s;
  }
  return text.empty() ? "unknown OpenSSL failure" : text;
}

// Empty when the certificate is null or the digest fails, so a failed parse can be passed straight
// in. The 32 bytes of SHA-256 become 95 characters: 64 digits and 31 colons.
std::string fingerprintOf(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md.data(), &n) != 1) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The file can be opened for reading: its own reason when not (OpenSSL's is vaguer).
void readable(const std::filesystem::path& file, const char* what) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw std::runtime_error(std::string("cannot read the ") + what + " \"" + file.string() + "\": " + std::strerror(errno));
  std::fclose(f);
}

// Indexed by the numeric value of TlsFailure, so a new kind needs a larger array and a name at the
// same place in kFailureNames.
struct TlsCounters {
  std::array<Metrics::Counter, 7> failures;
};

constexpr const char* kFailureNames[] = {"timeout", "closed", "plain_http", "version", "cipher", "certificate", "protocol"};

TlsCounters& counters() {
  // Initialised once even when several threads get here first. The callback captures the pointer
  // made, because c has no value until this lambda returns.
  static TlsCounters* c = [] {
    auto* made = new TlsCounters;  // lives as long as the metrics that read it
    Metrics::instance().addLabeledCounter("srvdunapedido_tls_handshake_failures_total",
                        "HTTPS connections whose handshake failed, by kind: timeout (nothing or too little within "
                        "ReadTimeoutSec), closed (the client went), plain_http (an HTTP request on the HTTPS port), "
                        "version (TLS older than 1.2), cipher (no common cipher), certificate (the client refused "
                        "the certificate), protocol (anything else).",
                        "kind", [made] {
                          Metrics::LabeledCounts out;
                          for (size_t i = 0; i < made->failures.size(); ++i)
                            out.emplace_back(kFailureNames[i], made->failures[i].value.load());
                          return out;
                        });
    return made;
  }();
  return *c;
}

}  // namespace

std::string certificateFingerprint(const std::string& pem) {
  // The BIO reads pem's own memory without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  std::string out = fingerprintOf(cert);
  X509_free(cert);
  BIO_free(bio);
  // A failed parse leaves entries in this thread's error queue, where a later TLS call could take
  // them for its own.
  ERR_clear_error();
  return out;
}

// What one I/O thread keeps between connections: its library context, reused by later loads, and
// its TLS context with the stamps and generation it was last checked against.
struct TlsCertificates::PerThread {
  std::shared_ptr<void> lib;  // OSSL_LIB_CTX
  std::shared_ptr<ssl::context> context;
  uint64_t generation = 0;
  Stamps seen;
};

// threads_ gets its full size here and is not resized afterwards, so each thread can use its slot
// without a lock.
TlsCertificates::TlsCertificates(std::filesystem::path certificate, std::filesystem::path key)
    : certificate_(std::move(certificate)), key_(std::move(key)), threads_(kThreads) {
  counters();
  // Stamped before the files are read: a file replaced during the load then differs from seen_ and
  // is read again. The other order could pair a new stamp with old contents.
  seen_ = stamps();
  checked_ = load(nullptr, &fingerprint_);
  if (RAND_bytes(ticketKeys_, sizeof ticketKeys_) != 1) throw std::runtime_error("no random bytes for the ticket keys");
}

// Defined here because destroying the unique_ptr elements needs PerThread to be a complete type.
TlsCertificates::~TlsCertificates() = default;

TlsCertificates::Stamps TlsCertificates::stamps() const {
  // A file that cannot be statted keeps the all-zero stamp, so its disappearance and its return
  // both count as changes.
  Stamps s;
  struct stat st {};
  if (::stat(certificate_.c_str(), &st) == 0) s.cert = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (::stat(key_.c_str(), &st) == 0) s.key = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return s;
}

std::shared_ptr<ssl::context> TlsCertificates::load(std::shared_ptr<void> lib, std::string* fingerprint) const {
  readable(certificate_, "certificate");
  readable(key_, "private key");
  // Errors left by earlier calls on this thread would otherwise end up in the messages thrown
  // below.
  ERR_clear_error();
  SSL_CTX* c = SSL_CTX_new_ex(static_cast<OSSL_LIB_CTX*>(lib.get()), nullptr, TLS_server_method());
  if (!c) throw std::runtime_error("cannot make a TLS context: " + openSslErrors());
  // The context goes before the library context it lives in.
  struct Held {
    std::shared_ptr<void> lib;
    ssl::context context;
  };
  // ssl::context takes ownership of c, so each throw below frees it.
  auto held = std::make_shared<Held>(Held{std::move(lib), ssl::context(c)});
  // Points at the context but counts references to the whole Held, so a connection that still has
  // it also keeps the library context alive.
  std::shared_ptr<ssl::context> ctx(held, &held->context);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(c, kTls12Ciphers);
  // The key exchange's groups in order of cost: X25519, then the NIST curves clients
  // without it offer (a system-wide preference for P-384 would cost every handshake a
  // slower exchange, and TLS 1.3 clients that sent an X25519 share a second round trip).
  SSL_CTX_set1_groups_list(c, kGroups);
  // Resumption by tickets alone: no session cache shared by the I/O threads. One
  // ticket is enough for a client that connects once per request.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 1);
  // An idle connection keeps no record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  const std::string where = " (\"" + certificate_.string() + "\", \"" + key_.string() + "\")";
  if (SSL_CTX_use_certificate_chain_file(c, certificate_.c_str()) != 1)
    throw std::runtime_error("the certificate \"" + certificate_.string() + "\" cannot be used: " + openSslErrors());
  if (SSL_CTX_use_PrivateKey_file(c, key_.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the private key \"" + key_.string() + "\" cannot be used: " + openSslErrors());
  if (SSL_CTX_check_private_key(c) != 1)
    throw std::runtime_error("the private key does not match the certificate" + where + ": " + openSslErrors());
  // The certificate is borrowed from the context and must not be freed here.
  if (fingerprint) *fingerprint = fingerprintOf(SSL_CTX_get0_certificate(c));
  return ctx;
}

void TlsCertificates::refresh(const Stamps& now) {
  if (now == seen_) return;
  // Recorded before the attempt, so a bad pair is tried and reported once, not again for every
  // connection.
  seen_ = now;
  try {
    // Filled apart from fingerprint_, which must go on naming the certificate in use if load()
    // throws.
    std::string fp;
    checked_ = load(nullptr, &fp);
    fingerprint_ = std::move(fp);
    // New tickets for the new certificate: the old ones resume nothing.
    RAND_bytes(ticketKeys_, sizeof ticketKeys_);
    generation_.fetch_add(1);
    std::fprintf(stderr, "srvdunapedido: HTTPS certificate \"%s\" read again, SHA-256 %s\n", certificate_.c_str(),
                 fingerprint_.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "srvdunapedido: HTTPS keeps its certificate (SHA-256 %s): %s\n", fingerprint_.c_str(), e.what());
  }
}

// Per connection: two stat calls and, while nothing changed, nothing shared with the
// other threads.
std::shared_ptr<ssl::context> TlsCertificates::context(size_t thread) {
  // Taken before the lock, so no thread waits on m_ for another's stat calls.
  const Stamps now = stamps();
  // Threads past the last slot share checked_, copied under the lock because a refresh may replace
  // it.
  if (thread >= kThreads) {
    std::lock_guard lock(m_);
    refresh(now);
    return checked_;
  }
  auto& slot = threads_[thread];
  // Needs no lock as long as each thread passes only its own index.
  if (!slot) slot = std::make_unique<PerThread>();
  PerThread& t = *slot;
  if (t.context && now == t.seen && t.generation == generation_.load()) return t.context;
  std::lock_guard lock(m_);
  refresh(now);
  // Set even when the new pair was refused, so the next connection takes the fast path again with
  // the old context.
  t.seen = now;
  // The stamps changed but no newer pair was loaded, for example a certificate that does not match
  // the key: the generation is the same and the context stays.
  if (t.generation == generation_.load() && t.context) return t.context;
  // If this fails, the thread uses checked_ below, and the next rebuild tries again.
  if (!t.lib) {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib) t.lib = std::shared_ptr<void>(lib, [](void* p) { OSSL_LIB_CTX_free(static_cast<OSSL_LIB_CTX*>(p)); });
  }
  try {
    auto ctx = t.lib ? load(t.lib, nullptr) : checked_;
    // A new context starts with random ticket keys of its own, so the shared ones replace them
    // before it is used. m_ is still held, which keeps refresh() from changing them midway.
    SSL_CTX_ctrl(ctx->native_handle(), SSL_CTRL_SET_TLSEXT_TICKET_KEYS, sizeof ticketKeys_, ticketKeys_);
    t.context = std::move(ctx);
  } catch (const std::exception&) {  // changed again since the check: the checked one
    SSL_CTX_ctrl(checked_->native_handle(), SSL_CTRL_SET_TLSEXT_TICKET_KEYS, sizeof ticketKeys_, ticketKeys_);
    t.context = checked_;
  }
  // Also set after the fallback, so the thread stays on checked_ until the next good reading.
  t.generation = generation_.load();
  return t.context;
}

std::string TlsCertificates::fingerprint() {
  const Stamps now = stamps();
  std::lock_guard lock(m_);
  refresh(now);
  return fingerprint_;
}

// A resumed handshake adds to both counters, so tlsResumed is a part of tlsHandshakes.
void countTlsHandshake(bool resumed) {
  auto& m = Metrics::instance();
  m.tlsHandshakes.add();
  if (resumed) m.tlsResumed.add();
}

void countTlsFailure(TlsFailure kind) { counters().failures[static_cast<size_t>(kind)].add(); }

TlsFailure tlsFailureKind(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // An aborted operation counts as closed, so a caller that cancels at its deadline has to count
  // the timeout itself.
  if (ec == error::eof || ec == error::connection_reset || ec == error::operation_aborted ||
      ec == ssl::error::stream_truncated || ec == error::broken_pipe)
    return TlsFailure::closed;
  // Reason codes have meaning only in the SSL category; an equal number from another category
  // would be misread below.
  if (ec.category() != error::get_ssl_category()) return TlsFailure::protocol;
  // Drops the library number from the packed code: 0x0A00018F leaves 0x18F.
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return TlsFailure::plainHttp;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
      return TlsFailure::version;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SHARED_GROUPS:
      return TlsFailure::cipher;
    // The ALERT reasons stand for alerts the client sent, here its refusal of the certificate.
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
      return TlsFailure::certificate;
    default:
      return TlsFailure::protocol;
  }
}

}  // namespace duna
