/*
 * Reads certificates and private keys from PEM files, checks whether the two belong together, and
 * builds a self-signed pair for this host. Reading goes from file to text to an OpenSSL object,
 * from which plain C++ values are copied out. Making a pair runs the other way: key, certificate
 * fields, extensions, signature, PEM text, then a replacing write for each file. The host names
 * and addresses gathered here are meant as input for that certificate. OpenSSL's error queue is
 * shared by all of these steps, so they empty it where a leftover entry could end up in a later
 * failure's message.
 */
#include "service/tls_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "service/tls_context.h"

namespace duna {
namespace {

// The free function is part of the type, so the deleter holds no state. It must return void, which
// is why BioPtr takes BIO_free_all: BIO_free returns int and would not match.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// Takes the oldest queued OpenSSL error as the detail, usually the root cause, and drops the rest.
// With an empty queue the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = std::string(": ") + buf;
  }
  ERR_clear_error();
  throw std::runtime_error(what + detail);
}

// `what` only words the error message. An empty file is no failure here: it gives an empty string,
// which the PEM parsers then reject.
std::string readFile(const std::filesystem::path& file, const char* what) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw std::runtime_error(std::string("cannot read the ") + what + " \"" + file.string() + "\": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Parses the first certificate only, but `pem` receives the whole file text, including whatever
// follows that certificate. It is left untouched when parsing fails.
X509Ptr certificateOf(const std::filesystem::path& file, std::string* pem = nullptr) {
  const std::string text = readFile(file, "certificate");
  // The BIO reads from `text` in place without copying, so `text` must outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("\"" + file.string() + "\" holds no PEM certificate");
  if (pem) *pem = text;
  return cert;
}

// Certificate times are UTC, hence timegm rather than mktime, which would apply the local zone. A
// missing or malformed time gives 0.
std::time_t timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return ::timegm(&tm);
}

// The length picks the family: 4 bytes for IPv4, 16 for IPv6. For other lengths the buffer stays
// zeroed and the result is empty.
std::string ipText(const unsigned char* bytes, int n) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (n == 4) inet_ntop(AF_INET, bytes, buf, sizeof buf);
  if (n == 16) inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

// Writes `text` to `file` through a new file beside it renamed into place, so that a
// reader never sees half of it; `mode` from the start.
void writeReplacing(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  std::error_code ec;
  std::filesystem::path target = file;
  // Renaming onto a link would replace the link itself, so its target is written instead. A
  // relative target counts from the link's directory: /a/cert.pem pointing to live/c.pem gives
  // /a/live/c.pem. The temporary file sits beside the target because rename cannot cross file
  // systems.
  if (std::filesystem::is_symlink(file, ec)) {
    target = std::filesystem::read_symlink(file, ec);
    if (target.is_relative()) target = file.parent_path() / target;
  }
  const std::filesystem::path temp = target.string() + ".new";
  ::unlink(temp.c_str());
  // O_EXCL refuses a file that reappeared after the unlink. Passing the mode at creation means a
  // key is at no moment open to other users.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write \"" + temp.string() + "\": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the text, so `done` tracks the progress; an interrupted call is
  // simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error("cannot write \"" + temp.string() + "\": " + why);
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);  // whatever the umask took away
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write \"" + target.string() + "\": " + why);
  }
}

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write the certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is stored unencrypted and its file mode is what protects it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write the private key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("cannot make the certificate's extension " + std::string(OBJ_nid2sn(nid)) + " = " + value);
  // X509_add_ext appends a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A host name fit for a certificate: letters, digits, '-' and '.'.
bool dnsName(const std::string& s) {
  // At most 253 characters. Excluding ',' and ':' also matters because names are joined into a
  // comma-separated list of "DNS:" entries, where either would change the meaning.
  return !s.empty() && s.size() < 254 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

}  // namespace

CertificateFacts readCertificateFacts(const std::filesystem::path& file) {
  std::string pem;
  X509Ptr cert = certificateOf(file, &pem);
  CertificateFacts f;
  f.fingerprint = certificateFingerprint(pem);
  f.notBefore = timeOf(X509_get0_notBefore(cert.get()));
  f.notAfter = timeOf(X509_get0_notAfter(cert.get()));
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn) > 0) f.subject = cn;
  // The decoded list is a separate allocation, freed below. The common name stands in only when
  // this extension is absent: one that lists just addresses leaves dnsNames empty.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS)
        f.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
      if (n->type == GEN_IPADD)
        f.ipAddresses.push_back(ipText(ASN1_STRING_get0_data(n->d.iPAddress), ASN1_STRING_length(n->d.iPAddress)));
    }
    GENERAL_NAMES_free(names);
  } else if (!f.subject.empty()) {
    f.dnsNames.push_back(f.subject);
  }
  ERR_clear_error();
  return f;
}

bool keyMatchesCertificate(const std::filesystem::path& certificate, const std::filesystem::path& keyFile) {
  X509Ptr cert = certificateOf(certificate);
  const std::string text = readFile(keyFile, "private key");
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("\"" + keyFile.string() + "\" holds no PEM private key (or one with a pass phrase)");
  // Compares the public key in the certificate with that of the private key. A mismatch is an
  // answer, not a failure, so the error it queues is cleared.
  const bool same = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return same;
}

HostNames localHostNames() {
  HostNames h;
  char name[256] = {};
  // The spare byte keeps the name terminated even if it is cut short. A name such as "till_1"
  // fails dnsName, and "localhost" then comes first in the list.
  if (::gethostname(name, sizeof name - 1) == 0 && dnsName(name)) {
    h.names.emplace_back(name);
    // "till" also yields "till.local"; a name that already has a dot is taken as complete.
    if (std::string(name).find('.') == std::string::npos) h.names.push_back(std::string(name) + ".local");
  }
  h.names.emplace_back("localhost");
  h.addresses = {"127.0.0.1", "::1"};
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) == 0) {
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
      std::string text;
      if (a->ifa_addr->sa_family == AF_INET) {
        text = ipText(reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr), 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&in6)) continue;
        text = ipText(reinterpret_cast<const unsigned char*>(&in6), 16);
      }
      // The loopback addresses are already listed and turn up again among the interfaces, so
      // duplicates are dropped.
      if (!text.empty() && std::find(h.addresses.begin(), h.addresses.end(), text) == h.addresses.end())
        h.addresses.push_back(text);
    }
    ::freeifaddrs(all);
  }
  return h;
}

void makeSelfSignedCertificate(const std::filesystem::path& certificate, const std::filesystem::path& keyFile,
                               const HostNames& host) {
  // fail() reports the oldest error, so one left by earlier work would otherwise be blamed for a
  // failure here.
  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an ECDSA P-256 key");
  X509Ptr cert(X509_new());
  if (!cert) fail("cannot make a certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> serial(BN_new());
  // 127 random bits keep the serial positive and within 16 bytes, under the 20 that X.509 allows.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    fail("cannot draw a serial number");
  constexpr long kDay = 24L * 60 * 60;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);  // a handheld whose clock is a little behind
  // Ten years of 365 days plus two leap days, counted from now and not from the backdated start.
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3652, 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string common = host.names.empty() ? "localhost" : host.names.front();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("SrvDunaPedido"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
  // Issuer equal to subject marks it as self-issued. The name is copied, so both entries must be
  // added before this.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer and subject here. The "hash" key identifier below is
  // computed from its public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Its own authority as well, so that a handheld or tablet can be told to trust it
  // (Android takes only authorities into its store); it signs nothing else.
  addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ctx, NID_subject_key_identifier, "hash");
  std::string alt;
  for (const auto& n : host.names)
    if (dnsName(n)) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& a : host.addresses) alt += (alt.empty() ? "IP:" : ",IP:") + a;
  if (!alt.empty()) addExtension(cert.get(), ctx, NID_subject_alt_name, alt);
  // The signature covers every field and extension, so nothing in the certificate may change after
  // this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the certificate");
  // The key first: a certificate without its key would be taken for a complete pair.
  writeReplacing(keyFile, pemOf(key.get()), 0600);
  writeReplacing(certificate, pemOf(cert.get()), 0644);
}

}  // namespace duna
