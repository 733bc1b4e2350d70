#include "service/util/rsa/rsa.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace service::rsa {

namespace {

// The oldest queued OpenSSL reason, and an empty queue afterwards (it is per thread and would
// otherwise confuse the next caller on this thread).
std::string OpenSSLText() {
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

struct Freer {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// The DER bytes of the first PEM block; key material, wiped when freed.
struct Der {
  unsigned char* data = nullptr;
  long len = 0;
  ~Der() {
    if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
};

// PKCS#1 RSAPrivateKey only: the generic decoders would also take PKCS#8, which this key text must
// not be. d2i_RSAPrivateKey is the one strict PKCS#1 reader OpenSSL 3 has, though deprecated.
errors::Result<Owned<EVP_PKEY>> ParsePKCS1(const Der& der) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const unsigned char* p = der.data;
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, der.len);
  if (!rsa) return errors::Fail(errors::Errorf("rsa: cannot read the PKCS#1 private key: {}", OpenSSLText()));
  if (p != der.data + der.len) {
    RSA_free(rsa);
    return errors::Fail(errors::Plain("rsa: cannot read the PKCS#1 private key: trailing data"));
  }
  Owned<EVP_PKEY> key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return errors::Fail(errors::Errorf("rsa: {}", OpenSSLText()));
  }
#pragma GCC diagnostic pop
  return key;
}

}  // namespace

errors::Result<std::string> SignatureRSA(std::string_view data, std::string_view key_pem) {
  if (key_pem.size() > INT_MAX) return errors::Fail(errors::Plain("rsa: key text too long"));
  Owned<BIO> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return errors::Fail(errors::Errorf("rsa: {}", OpenSSLText()));
  char* name = nullptr;
  char* header = nullptr;
  Der der;
  if (!PEM_read_bio(bio.get(), &name, &header, &der.data, &der.len)) {
    ERR_clear_error();
    return errors::Fail(errors::Plain("rsa: the key text holds no PEM block"));
  }
  Owned<char> name_owner(name), header_owner(header);

  auto key = ParsePKCS1(der);
  if (!key) return errors::Fail(key.error());

  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha512(), nullptr, key->get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return errors::Fail(errors::Errorf("rsa: {}", OpenSSLText()));
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) {
    return errors::Fail(errors::Errorf("rsa: {}", OpenSSLText()));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return errors::Fail(errors::Errorf("rsa: {}", OpenSSLText()));
  }
  sig.resize(len);
  return sig;
}

}  // namespace service::rsa
