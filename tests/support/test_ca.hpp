/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. TestCa makes
 * its key and root once, in the constructor; `issue` then signs each leaf with that key and names
 * the root as issuer, so a leaf verifies against the `pem()` of the same object. Roots and leaves
 * both go through `detail::make_cert`, where the `ca` flag picks the extensions. OpenSSL handles
 * stay inside the class, and callers get only strings.
 */
#pragma once
// A certificate authority made by the test itself, and the server certificates it signs, so
// that TLS tests need no files from outside and can trust exactly what they choose.
//
//   TestCa ca;                                      // a fresh CA key and self-signed root
//   TestCert leaf = ca.issue("IP:127.0.0.1,DNS:localhost");
//   ca.write_pem(dir / "ca.pem");                  // then SSL_CERT_FILE=dir/ca.pem

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Takes over `bio` and frees it. `data` points into the BIO's own buffer, so the text has to be
// copied before BIO_free.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string cert_pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return bio_text(bio);
}

inline std::string key_pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

inline void add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  // -1 appends. The certificate takes a copy, so `ext` is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer_cert null: self-signed.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer_cert, EVP_PKEY* signer, bool ca,
                       const std::string& san, long from_secs, long to_secs) {
  // Shared by all calls in the process: the first certificate gets 2, the next 3, which keeps the
  // serials of one issuer distinct.
  static long serial = 1;
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), from_secs);
  X509_gmtime_adj(X509_getm_notAfter(x), to_secs);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The name is copied, so the subject must be filled in before a self-signed root takes it as
  // issuer.
  X509_set_issuer_name(x, issuer_cert ? X509_get_subject_name(issuer_cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" below digests the public key of the subject given here, so the key must be set by now.
  X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert : x, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, san.c_str());
  }
  // The signature covers everything set above; a change after it would make the certificate
  // invalid.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

}  // namespace detail

class TestCa {
 public:
  explicit TestCa(const char* cn = "Test CA") : key_(EVP_EC_gen("P-256")) {
    root_ = detail::make_cert(key_, cn, nullptr, key_, true, "", -3600, 30L * 86400);
  }
  ~TestCa() {
    X509_free(root_);
    EVP_PKEY_free(key_);
  }
  // Both members are owning raw pointers, which a copy would free a second time.
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string pem() const { return detail::cert_pem(root_); }
  void write_pem(const std::filesystem::path& file) const { std::ofstream(file) << pem(); }

  // A server certificate for `san` ("IP:127.0.0.1,DNS:localhost"), valid between the two
  // offsets from now in seconds.
  TestCert issue(const std::string& san, long from_secs = -3600, long to_secs = 30L * 86400) const {
    // Each leaf has a key of its own. Offsets of -7200 and -3600 give a certificate that expired
    // an hour ago.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* leaf = detail::make_cert(key, "test server", root_, key_, false, san, from_secs, to_secs);
    TestCert out{detail::cert_pem(leaf), detail::key_pem(key)};
    X509_free(leaf);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  EVP_PKEY* key_;
  X509* root_ = nullptr;
};

}  // namespace talvenor::testing
