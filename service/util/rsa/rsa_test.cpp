#include "service/util/rsa/rsa.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace service::rsa {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr NewKey(unsigned bits) { return KeyPtr(EVP_RSA_gen(bits), &EVP_PKEY_free); }

std::string Encode(EVP_PKEY* key, int selection, const char* format, const char* structure) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ectx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ectx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string Pem(const char* label, const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label, "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool Verifies(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha512(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The block the signature opens to with the public key: must be SHA-512's DigestInfo and the digest.
std::string Recovered(EVP_PKEY* key, const std::string& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  std::string out(EVP_PKEY_get_size(key), '\0');
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                    reinterpret_cast<const unsigned char*>(sig.data()), sig.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

std::string Sha512DigestInfo(const std::string& data) {
  static const unsigned char kPrefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) +
         std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

class SignatureRSATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = NewKey(1024).release();
    other_ = NewKey(1024).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
  }
  static std::string Pkcs1Pem(EVP_PKEY* k) { return Encode(k, EVP_PKEY_KEYPAIR, "PEM", "type-specific"); }
  static std::string Pkcs1Der(EVP_PKEY* k) { return Encode(k, EVP_PKEY_KEYPAIR, "DER", "type-specific"); }
  static EVP_PKEY* key_;
  static EVP_PKEY* other_;
};
EVP_PKEY* SignatureRSATest::key_ = nullptr;
EVP_PKEY* SignatureRSATest::other_ = nullptr;

TEST_F(SignatureRSATest, SignsSha512WithPkcs1v15) {
  std::string pem = Pkcs1Pem(key_);
  ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  const std::string data = "plainText";
  auto sig = SignatureRSA(data, pem);
  ASSERT_TRUE(sig) << errors::Text(sig.error());
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(Verifies(key_, data, *sig));
  EXPECT_FALSE(Verifies(key_, "plainTexT", *sig));
  EXPECT_EQ(Recovered(key_, *sig), Sha512DigestInfo(data));

  std::string binary("\0\xff\x01", 3);
  auto sig2 = SignatureRSA(binary, pem);
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(Verifies(key_, binary, *sig2));
  auto empty = SignatureRSA("", pem);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Verifies(key_, "", *empty));
}

TEST_F(SignatureRSATest, ReadsFirstBlockWhateverItsLabel) {
  const std::string data = "plainText";
  auto want = SignatureRSA(data, Pkcs1Pem(key_));
  ASSERT_TRUE(want);
  const std::string der = Pkcs1Der(key_);
  for (const char* label : {"PRIVATE KEY", "SOMETHING ELSE", "RSA PRIVATE KEY"}) {
    auto sig = SignatureRSA(data, Pem(label, der));
    ASSERT_TRUE(sig) << label << ": " << errors::Text(sig.error());
    EXPECT_EQ(*sig, *want) << label;  // PKCS#1 v1.5 signatures are deterministic
  }
  auto first = SignatureRSA(data, "notes before the key\n" + Pkcs1Pem(key_) + Pkcs1Pem(other_));
  ASSERT_TRUE(first);
  EXPECT_TRUE(Verifies(key_, data, *first));
}

TEST_F(SignatureRSATest, RefusesWhatIsNotAPkcs1PrivateKey) {
  struct Case {
    const char* what;
    std::string key;
    const char* text;  // part of the error text
  } cases[] = {
      {"empty", "", "no PEM block"},
      {"no PEM", "MIICXAIBAAKBgQ", "no PEM block"},
      {"unfinished block", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", "no PEM block"},
      {"not DER", Pem("RSA PRIVATE KEY", "not a key"), "cannot read the PKCS#1 private key"},
      {"PKCS#8", Pem("RSA PRIVATE KEY", Encode(key_, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo")),
       "cannot read the PKCS#1 private key"},
      {"public key", Pem("RSA PUBLIC KEY", Encode(key_, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific")),
       "cannot read the PKCS#1 private key"},
      {"trailing data", Pem("RSA PRIVATE KEY", Pkcs1Der(key_) + "x"), "cannot read the PKCS#1 private key"},
  };
  for (const auto& c : cases) {
    auto sig = SignatureRSA("plainText", c.key);
    ASSERT_FALSE(sig) << c.what;
    EXPECT_NE(errors::Text(sig.error()).find(c.text), std::string::npos) << c.what << ": " << errors::Text(sig.error());
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what << " left OpenSSL errors queued";
  }
  // Failures leave nothing behind: the next call signs.
  EXPECT_TRUE(SignatureRSA("plainText", Pkcs1Pem(key_)));
}

TEST(SignatureRSA, KeyTooSmallForSha512IsAnError) {
  KeyPtr small = NewKey(512);
  ASSERT_TRUE(small);
  auto sig = SignatureRSA("plainText", Encode(small.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific"));
  EXPECT_FALSE(sig);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace service::rsa
