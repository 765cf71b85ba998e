#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include "base/environment.h"
#include "crypto/certificatefilecache.h"
#include "support/testsupport.h"

namespace tavik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kEmptyPassword[] =
    "error: Empty password specified - not accepted by PEM_write_bio_PrivateKey when a cipher is "
    "present";

mode_t fileMode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// What the openssl tool prints for `arguments`; empty when it fails.
std::string openssl(const std::string& arguments) {
  std::string output;
  return test::runCommand("openssl " + arguments + " 2>&1", &output) == 0 ? output : "";
}

bool opensslAccepts(const std::string& arguments) {
  return test::runCommand("openssl " + arguments + " >/dev/null 2>&1") == 0;
}

class RefusingEnvironment : public Environment {
 public:
  bool setPrivateAccessMode(const std::string&) override { return false; }
};

class CredentialCreationTest : public test::StoreTest {};

TEST_F(CredentialCreationTest, SelfSignedPairHasItsFixedContentAndEntersTheNextCache) {
  auto cache = makeCache(true);
  ASSERT_EQ(cache->createSelfSignedKeyPair("", "me@example.org", "s3cret", 0), 0);
  EXPECT_THAT(statements(),
              ElementsAre("trace: Key was written: " + quoted("me_at_example.org.key")));
  EXPECT_THAT(ids(*cache), IsEmpty());

  const std::string cert = file("me_at_example.org.crt");
  const std::string key = file("me_at_example.org.key");
  const std::string text = openssl("x509 -noout -text -in " + cert);
  for (const char* field :
       {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "Issuer: CN = me@example.org\n",
        "Subject: CN = me@example.org\n", "Not Before: Jan  1 00:00:00 2010 GMT",
        "Not After : Jan  1 00:00:00 2037 GMT", "Signature Algorithm: sha256WithRSAEncryption",
        "Public-Key: (1024 bit)"}) {
    EXPECT_THAT(text, HasSubstr(field));
  }
  EXPECT_EQ(text.find("X509v3"), std::string::npos);  // no extensions
  const std::string der = openssl("asn1parse -in " + cert);
  EXPECT_EQ(test::occurrences(der, "GENERALIZEDTIME"), 2);
  EXPECT_EQ(test::occurrences(der, "UTF8STRING        :me@example.org"), 2);

  EXPECT_THAT(test::readFile(key), StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_EQ(fileMode(key), 0600u);
  EXPECT_THAT(openssl("asn1parse -in " + key), HasSubstr("des-ede3-cbc"));
  EXPECT_TRUE(opensslAccepts("pkey -noout -in " + key + " -passin pass:s3cret"));
  EXPECT_FALSE(opensslAccepts("pkey -noout -in " + key + " -passin pass:wrong"));
  const std::string modulus = openssl("x509 -noout -modulus -in " + cert);
  EXPECT_THAT(modulus, StartsWith("Modulus="));
  EXPECT_EQ(modulus, openssl("rsa -noout -modulus -in " + key + " -passin pass:s3cret"));

  auto next = makeCache(true);
  EXPECT_THAT(ids(*next), ElementsAre("me@example.org"));
  int error = -1;
  std::shared_ptr<Certificate> read =
      next->getCertificate("me@example.org", "s3cret", error, false);
  ASSERT_TRUE(read);
  EXPECT_EQ(X509_check_private_key(read->getX509(), read->getPrivateKey()), 1);
}

TEST_F(CredentialCreationTest, SelfSignedRefusesBadInputLeavingNothingBehind) {
  auto cache = makeCache(true);
  EXPECT_EQ(cache->createSelfSignedKeyPair("", "", "", 0), CertFileCache::kEmptyPassword);
  EXPECT_EQ(cache->createSelfSignedKeyPair("subject", "", "pw", 0), CertFileCache::kEmptyEmail);
  EXPECT_THAT(statements(),
              ElementsAre(kEmptyPassword,
                          "error: atleast one of email/subject must be set in the certificate"));
  clearLog();
  // A common name holds 1 to 64 characters of valid UTF-8.
  EXPECT_EQ(cache->createSelfSignedKeyPair("", std::string(60, 'a') + "@b.cd", "pw", 0), 1);
  EXPECT_EQ(cache->createSelfSignedKeyPair("bad-utf8", "\xC3(@x", "pw", 0), 1);
  EXPECT_THAT(statements(), IsEmpty());

  // A directory where the key goes: refused as existing, or unwritable when overwriting.
  test::makeDirectories(file("d.key/inside"));
  EXPECT_EQ(cache->createSelfSignedKeyPair("d", "d@x", "pw", 0), CertFileCache::kExists);
  EXPECT_EQ(cache->createSelfSignedKeyPair("d", "d@x", "pw", CertFileCache::overwriteExisting), 1);
  EXPECT_THAT(statements(), ElementsAre("error: Can't create file BIO: " + quoted("d.key")));
  // The certificate cannot be written: the key written just before goes too.
  test::makeDirectories(file("e.crt/inside"));
  EXPECT_EQ(cache->createSelfSignedKeyPair("e", "e@x", "pw", 0), 1);
  EXPECT_THAT(files(), ElementsAre("d.key", "d.key/inside", "e.crt", "e.crt/inside"));

  CertificateStore missing(dir_ / "nowhere", {});
  CertFileCache nowhere(missing, filter_, true);
  EXPECT_EQ(nowhere.createSelfSignedKeyPair("", "n@x", "pw", 0), 1);
  EXPECT_FALSE(test::fileExists(dir_ / "nowhere"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CredentialCreationTest, ExistingKeyDecidesWhetherToOverwrite) {
  auto cache = makeCache(true);
  test::writeFile(file("a.crt"), "old certificate");
  ASSERT_EQ(cache->createSelfSignedKeyPair("a", "a@x", "pw", 0), 0);  // a lone certificate goes
  const std::string firstKey = test::readFile(file("a.key"));
  EXPECT_EQ(cache->createSelfSignedKeyPair("a", "a@x", "pw", 0), CertFileCache::kExists);
  EXPECT_EQ(test::readFile(file("a.key")), firstKey);
  ASSERT_EQ(cache->createSelfSignedKeyPair("a", "a@x", "pw", CertFileCache::overwriteExisting), 0);
  EXPECT_NE(test::readFile(file("a.key")), firstKey);
}

TEST_F(CredentialCreationTest, WritersReportFailuresAndRestrictKeys) {
  auto cache = makeCache(true);
  PkeyHandle empty(EVP_PKEY_new());  // no key material: the PEM writer fails
  EXPECT_EQ(cache->writePrivateKey(file("bad.key"), "pw", empty.get()), 1);
  ASSERT_EQ(statements().size(), 1u);
  EXPECT_THAT(statements()[0], StartsWith("error: ERROR writing '" + quoted("bad.key") +
                                          "' - PEM_write_bio_PrivateKey: error:"));
  EXPECT_FALSE(test::fileExists(file("bad.key")));
  LogFacility::setUp(false);  // the error leaves the queue also when nothing is logged
  EXPECT_EQ(cache->writePrivateKey(file("bad.key"), "pw", empty.get()), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  LogFacility::setUp(true);

  clearLog();
  RefusingEnvironment refusing;
  Environment::setInstance(&refusing);
  const int result =
      cache->writePrivateKey(file("open.key"), std::string("abc\0def", 7), test::testKey(0));
  Environment::setInstance(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_THAT(statements(),
              ElementsAre("warning: Could not set private access mode on private key file: " +
                              quoted("open.key"),
                          "trace: Key was written: " + quoted("open.key")));
  EXPECT_TRUE(
      opensslAccepts("pkey -noout -in " + file("open.key") + " -passin pass:abc"));  // to NUL

  clearLog();
  X509Ptr cert = test::makeCertificate(test::CertOptions{"W", "w@x", {}});
  test::writeFile(file("w.crt"), std::string(5000, 'x'));
  EXPECT_EQ(cache->writeCert(file("w.crt"), cert.get()), 0);
  EXPECT_EQ(test::readFile(file("w.crt")), test::toPem(cert.get()));
  EXPECT_EQ(cache->writeCert(file("missing/w.crt"), cert.get()), 1);
  EXPECT_THAT(statements(),
              ElementsAre("error: Can't create file BIO: " + quoted("missing/w.crt")));
}

class CertificateRequestTest : public test::LogCaptureTest {};

TEST_F(CertificateRequestTest, BuildsAVerifiableRequestForOneAddress) {
  std::string csr = "before";
  CertReq request("req@example.org", csr, 2048);
  ASSERT_TRUE(request.generated);
  EXPECT_EQ(EVP_PKEY_get_bits(request.pkey.get()), 1024);
  EXPECT_THAT(csr, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_THAT(statements(), ElementsAre("debug: Success making requests",
                                        "debug: Created certificate request: \n" + csr));
  test::TempDir dir;
  test::writeFile(dir / "r.csr", csr);
  const std::string text = openssl("req -verify -noout -text -in " + (dir / "r.csr"));
  for (const char* field :
       {"verify OK", "Version: 1 (0x0)", "Subject: emailAddress = req@example.org\n",
        "Attributes:\n            (none)", "sha1WithRSAEncryption"}) {
    EXPECT_THAT(text, HasSubstr(field));
  }
  std::string second;
  CertReq another("req@example.org", second, 1024);
  EXPECT_NE(second, csr);
  EXPECT_NE(EVP_PKEY_eq(another.pkey.get(), request.pkey.get()), 1);
}

TEST_F(CertificateRequestTest, AddressThatCannotBeStoredLeavesTheTextAlone) {
  for (const std::string& email :
       {std::string(), std::string(129, 'a'), std::string("caf\xC3\xA9@x")}) {
    clearLog();
    std::string csr = "unchanged";
    CertReq request(email, csr, 1024);
    EXPECT_FALSE(request.generated);
    EXPECT_TRUE(request.pkey);  // generated before the address was refused
    EXPECT_EQ(csr, "unchanged");
    EXPECT_THAT(statements(), ElementsAre("error: Can't make request"));
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

class RequestLifecycleTest : public test::StoreTest {};

TEST_F(RequestLifecycleTest, PendingKeyWaitsInTheTemporaryFileUntilCleanedUp) {
  auto cache = makeCache(true);
  std::string csr;
  ASSERT_EQ(cache->createCsr("", "p@example.org", "pw", 0, csr), 0);
  const std::string pending = file("p_at_example.org.tpk");
  EXPECT_THAT(files(), ElementsAre("p_at_example.org.tpk"));
  EXPECT_EQ(fileMode(pending), 0600u);
  test::writeFile(dir_ / "r.csr", csr);
  const std::string modulus = openssl("req -noout -modulus -in " + (dir_ / "r.csr"));
  EXPECT_THAT(modulus, StartsWith("Modulus="));
  EXPECT_EQ(modulus, openssl("rsa -noout -modulus -passin pass:pw -in " + pending));

  const std::string firstKey = test::readFile(pending);  // a second request replaces it
  ASSERT_EQ(cache->createCsr("", "p@example.org", "pw", 0, csr), 0);
  EXPECT_NE(test::readFile(pending), firstKey);

  clearLog();
  EXPECT_EQ(cache->cleanupCsr("", "p@example.org"), 0);
  EXPECT_EQ(cache->cleanupCsr("", "p@example.org"), CertFileCache::kTempKeyNotRemoved);
  EXPECT_THAT(files(), IsEmpty());
  EXPECT_THAT(statements(),
              ElementsAre("trace: Key was cleaned up: " + quoted("p_at_example.org.tpk"),
                          "error: Error (system:0) deleting temporary private key file: " +
                              quoted("p_at_example.org.tpk")));
}

TEST_F(RequestLifecycleTest, FlagsDecideAboutAnExistingKey) {
  auto cache = makeCache(true);
  test::writeFile(file("k.key"), "installed key");
  std::string csr = "unchanged";
  EXPECT_EQ(cache->createCsr("k", "k@x", "pw", 0, csr), CertFileCache::kExists);
  EXPECT_EQ(csr, "unchanged");
  ASSERT_EQ(cache->createCsr("k", "k@x", "pw", CertFileCache::overwriteExisting, csr), 0);
  EXPECT_EQ(test::readFile(file("k.key")), "installed key");
  EXPECT_THAT(files(), ElementsAre("k.key", "k.tpk"));
  const int direct = CertFileCache::overwriteExisting | CertFileCache::skipTemporaryKey;
  ASSERT_EQ(cache->createCsr("k", "k@x", "pw", direct, csr), 0);
  EXPECT_THAT(test::readFile(file("k.key")), StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  EXPECT_THAT(files(), ElementsAre("k.key", "k.tpk"));
}

TEST_F(RequestLifecycleTest, RefusalsComeInTheirOrder) {
  auto certificatesOnly = makeCache(false);
  std::string csr = "unchanged";
  EXPECT_EQ(certificatesOnly->createCsr("", "", "", 0, csr), CertFileCache::kNoPrivateKeys);
  EXPECT_EQ(certificatesOnly->cleanupCsr("", ""), CertFileCache::kNoPrivateKeys);
  EXPECT_THAT(statements(), IsEmpty());

  auto cache = makeCache(true);
  EXPECT_EQ(cache->createCsr("", "", "", 0, csr), CertFileCache::kEmptyPassword);
  EXPECT_EQ(cache->createCsr("", "", "pw", 0, csr), CertFileCache::kEmptyBaseName);
  EXPECT_EQ(cache->cleanupCsr("", ""), CertFileCache::kEmptyBaseName);
  // Too long for a request: the message names the key file, not the temporary one.
  EXPECT_EQ(cache->createCsr("", std::string(129, 'l'), "pw", 0, csr), 1);
  EXPECT_THAT(statements(),
              ElementsAre(kEmptyPassword, "error: Can't make request",
                          "error: Can't generate Certificate Request or private key: " +
                              quoted(std::string(129, 'l') + ".key")));
  EXPECT_EQ(csr, "unchanged");
  EXPECT_THAT(files(), IsEmpty());

  CertificateStore missing(dir_ / "nowhere", {});  // made, but its key cannot be stored
  CertFileCache nowhere(missing, filter_, true);
  clearLog();
  EXPECT_EQ(nowhere.createCsr("", "n@x", "pw", 0, csr), 1);
  EXPECT_THAT(csr, StartsWith("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_THAT(messages(LogMask::error),
              ElementsAre("Can't create file BIO: \"" + (dir_ / "nowhere/user/n_at_x.tpk") + "\""));
}

}  // namespace
}  // namespace tavik
