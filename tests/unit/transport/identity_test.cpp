/*
 * Checks how a session peer's certificate is built from an Ed25519 seed and how a presented chain
 * is judged against a pinned public key. The first two tests build certificates with
 * identityCertificate and read them back through OpenSSL. The last one makes certificates with
 * chosen keys, signers and times, puts them into an OpenSSL stack and hands them to judgePeer
 * directly. The seed and public key below tie both halves together: what the first test finds in
 * the certificate is what the last one pins.
 */
#include "transport/protocol/identity.h"
#include "transport/protocol/pinned.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// RFC 8032, section 7.1, test 1.
const std::vector<std::uint8_t> kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                         0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                         0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
// The public half of kSeed, expected in the certificate by the first test and pinned by the last;
// the two constants must change together.
const PublicKey kPublic = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                           0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                           0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// timegm reads the parts as UTC, which is what ASN1_TIME_to_tm delivers; mktime would shift the
// result by the local time zone.
std::time_t seconds(const ASN1_TIME* time) {
  struct tm parts {};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &parts), 1);
  return timegm(&parts);
}

// Gives the extension as OpenSSL prints it. An absent extension gives an empty string, so a
// comparison with the wanted text fails instead of crashing.
std::string extensionText(X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return "";
  BIO* out = BIO_new(BIO_s_mem());
  X509V3_EXT_print(out, X509_get_ext(cert, at), 0, 0);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return text;
}

TEST(IdentityCertificate, CarriesTheSeedKeyAndTheAgreedFields) {
  // A fixed time lets the validity dates be compared to the exact second.
  const auto now = system_clock::from_time_t(1'800'000'000);
  Identity identity;
  ASSERT_FALSE(identityCertificate(kSeed, identity, now));
  // Borrowed: identity keeps ownership and frees the certificate.
  X509* cert = identity.cert.get();

  PublicKey key{};
  ASSERT_FALSE(ed25519PublicKey(X509_get0_pubkey(cert), key));
  EXPECT_EQ(key, kPublic);
  // The certificate is self-signed, so its signature must verify under the key it carries itself.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  // The private key handed back must belong to this certificate, or no handshake could use the
  // pair.
  EXPECT_EQ(X509_check_private_key(cert, identity.key.get()), 1);

  char name[128];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/CN=Kestrovane session peer");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  // The validity starts 60 s before the given time and ends 24 h after it, here from 1,799,999,940
  // to 1,800,086,400.
  EXPECT_EQ(seconds(X509_get0_notBefore(cert)), 1'800'000'000 - 60);
  EXPECT_EQ(seconds(X509_get0_notAfter(cert)), 1'800'000'000 + 24 * 3600);

  EXPECT_EQ(extensionText(cert, NID_key_usage), "Digital Signature");
  EXPECT_EQ(extensionText(cert, NID_ext_key_usage), "TLS Web Client Authentication, TLS Web Server Authentication");
  // Together with the two texts above, the count rules out any further extension.
  EXPECT_EQ(X509_get_ext_count(cert), 2);

  // With a null second argument OpenSSL allocates a new BIGNUM, which has to be freed below.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  // At most 120 bits means a serial of 15 bytes or fewer.
  EXPECT_LE(BN_num_bits(serial), 120);
  BN_free(serial);
}

TEST(IdentityCertificate, EveryCertificateGetsItsOwnSerial) {
  Identity first;
  Identity second;
  ASSERT_FALSE(identityCertificate(kSeed, first));
  ASSERT_FALSE(identityCertificate(kSeed, second));
  // Seed and key are the same in both, so the serials have to be drawn afresh on each call;
  // ASN1_INTEGER_cmp returns 0 for equal numbers.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.cert.get()), X509_get0_serialNumber(second.cert.get())), 0);
}

// ---- the pinned judgement, without a TLS handshake around it ----

struct Chain {
  STACK_OF(X509) * certs = sk_X509_new_null();
  // Frees the stack and drops one reference on each certificate in it.
  ~Chain() { sk_X509_pop_free(certs, X509_free); }
  void add(const CertHandle& cert) {
    // Pushing onto the stack takes no reference of its own. Without this one, the chain's
    // destructor and the CertHandle would both release the same reference.
    X509_up_ref(cert.get());
    sk_X509_push(certs, cert.get());
  }
};

// The certificate carries the public half of key and is signed with signer; passing two different
// keys gives one whose signature does not fit its own key.
CertHandle certificateFor(EVP_PKEY* key, EVP_PKEY* signer, system_clock::time_point madeAt) {
  CertHandle cert;
  EXPECT_FALSE(makeCertificate(key, signer, madeAt, cert));
  return cert;
}

TEST(PinnedCheck, JudgesProtocolKeyValidityAndSignature) {
  KeyHandle pinned;
  KeyHandle other;
  ASSERT_FALSE(ed25519FromSeed(kSeed, pinned));
  // Thirty-two bytes of value 7, a seed of the right length for a second Ed25519 key.
  ASSERT_FALSE(ed25519FromSeed(std::vector<std::uint8_t>(32, 7), other));
  KeyHandle rsa(EVP_RSA_gen(2048));
  KeyHandle ecdsa(EVP_EC_gen("P-256"));
  ASSERT_TRUE(rsa && ecdsa);

  PinnedCheck check;
  check.expected = kPublic;
  // One time serves for making and judging all certificates, so a slow run cannot push the cases
  // near a limit across it.
  const auto now = system_clock::now();
  const std::string protocol(kApplicationProtocol);

  struct Case {
    const char* name;
    std::string protocol;
    std::vector<CertHandle> presented;
    PinnedVerdict want;
  };
  std::vector<Case> cases;
  // An initializer list hands out its elements as const, so handles could not be moved from it;
  // the list is built with push_back instead.
  auto single = [](CertHandle cert) {
    std::vector<CertHandle> list;
    list.push_back(std::move(cert));
    return list;
  };
  cases.push_back(
      {"pinned key", protocol, single(certificateFor(pinned.get(), pinned.get(), now)), PinnedVerdict::Passed});
  // Made 23 h ago and valid for 24 h, it still has an hour left.
  cases.push_back({"peer clock 23 h behind", protocol, single(certificateFor(pinned.get(), pinned.get(), now - 23h)),
                   PinnedVerdict::Passed});
  // Validity begins 60 s before the making time, so this one became valid a second before now.
  cases.push_back({"peer clock 59 s ahead", protocol, single(certificateFor(pinned.get(), pinned.get(), now + 59s)),
                   PinnedVerdict::Passed});
  cases.push_back(
      {"no protocol", "", single(certificateFor(pinned.get(), pinned.get(), now)), PinnedVerdict::ProtocolMissing});
  cases.push_back({"other protocol", "kestrovane-native-v1", single(certificateFor(pinned.get(), pinned.get(), now)),
                   PinnedVerdict::ProtocolMissing});
  cases.push_back({"no certificate", protocol, {}, PinnedVerdict::ProtocolMissing});
  {
    std::vector<CertHandle> two;
    two.push_back(certificateFor(pinned.get(), pinned.get(), now));
    // The pinned certificate comes first, so a judgement that looked only at the first entry would
    // wrongly pass. Exactly one certificate is accepted, and zero or two give the same verdict as
    // a missing protocol.
    two.push_back(certificateFor(other.get(), other.get(), now));
    cases.push_back({"two certificates", protocol, std::move(two), PinnedVerdict::ProtocolMissing});
  }
  cases.push_back({"other ed25519 key", protocol, single(certificateFor(other.get(), other.get(), now)),
                   PinnedVerdict::IdentityMismatch});
  cases.push_back(
      {"rsa key", protocol, single(certificateFor(rsa.get(), rsa.get(), now)), PinnedVerdict::IdentityMismatch});
  cases.push_back(
      {"ecdsa key", protocol, single(certificateFor(ecdsa.get(), ecdsa.get(), now)), PinnedVerdict::IdentityMismatch});
  // Two seconds later than the accepted case, its validity starts one second after now.
  cases.push_back({"peer clock 61 s ahead", protocol, single(certificateFor(pinned.get(), pinned.get(), now + 61s)),
                   PinnedVerdict::IdentityMismatch});
  // Its 24 hours ended one second before now.
  cases.push_back({"expired", protocol, single(certificateFor(pinned.get(), pinned.get(), now - 24h - 1s)),
                   PinnedVerdict::IdentityMismatch});
  // The pinned public key is there, but another key signed: knowing the public key alone is not
  // enough to pass.
  cases.push_back({"signed by another key", protocol, single(certificateFor(pinned.get(), other.get(), now)),
                   PinnedVerdict::BadSignature});

  for (const Case& c : cases) {
    Chain chain;
    for (const CertHandle& cert : c.presented) chain.add(cert);
    boost::system::error_code signatureError;
    EXPECT_EQ(judgePeer(check, c.protocol, chain.certs, now, signatureError), c.want) << c.name;
    // The error code is set for a bad signature and stays clear for the other verdicts, so callers
    // can tell that case by it too.
    EXPECT_EQ(static_cast<bool>(signatureError), c.want == PinnedVerdict::BadSignature) << c.name;
  }
}

}  // namespace
}  // namespace kv::transport
