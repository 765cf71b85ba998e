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
using ::testing::Not;
using ::testing::StartsWith;

int occurrences(const std::string& text, const std::string& word) {
  int count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

mode_t fileMode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class RefusingEnvironment : public Environment {
 public:
  bool setPrivateAccessMode(const std::string&) override { return false; }
};

class CredentialCreationTest : public test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    test::makeDirectories(userDir_);
  }

  std::string file(const std::string& name) const { return userDir_ + "/" + name; }
  std::string quoted(const std::string& name) const { return "\"" + file(name) + "\""; }

  std::vector<std::string> ids(const CertFileCache& cache) const {
    std::vector<std::string> list;
    cache.listIds(list);
    return list;
  }

  // What the openssl tool prints for `arguments`; the command must succeed.
  static std::string openssl(const std::string& arguments) {
    std::string output;
    EXPECT_EQ(test::runCommand("openssl " + arguments + " 2>&1", &output), 0) << output;
    return output;
  }
  static bool opensslAccepts(const std::string& arguments) {
    return test::runCommand("openssl " + arguments + " >/dev/null 2>&1") == 0;
  }

  test::TempDir dir_;
  const std::string root_ = dir_ / "root";
  const std::string userDir_ = root_ + "/user";
  CertificateStore store_{root_, {root_}};
  boost::shared_ptr<CertificateFilter> filter_ = boost::make_shared<UserCertificateFilter>();
};

TEST_F(CredentialCreationTest, SelfSignedPairHasItsFixedContent) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  ASSERT_EQ(cache.createSelfSignedKeyPair("", "me@example.org", "s3cret", 0), 0);

  const std::string cert = file("me_at_example.org.crt");
  const std::string text = openssl("x509 -noout -text -in " + cert);
  EXPECT_THAT(text, HasSubstr("Version: 1 (0x0)"));
  EXPECT_THAT(text, HasSubstr("Serial Number: 1 (0x1)"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = me@example.org\n"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = me@example.org\n"));
  EXPECT_THAT(text, HasSubstr("Not Before: Jan  1 00:00:00 2010 GMT"));
  EXPECT_THAT(text, HasSubstr("Not After : Jan  1 00:00:00 2037 GMT"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (1024 bit)"));
  EXPECT_THAT(text, Not(HasSubstr("X509v3")));
  const std::string der = openssl("asn1parse -in " + cert);
  EXPECT_EQ(occurrences(der, "GENERALIZEDTIME"), 2);
  EXPECT_EQ(occurrences(der, "UTF8STRING        :me@example.org"), 2);  // subject and issuer
  EXPECT_TRUE(opensslAccepts("verify -CAfile " + cert + " " + cert));

  const std::string key = file("me_at_example.org.key");
  EXPECT_THAT(test::readFile(key), StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_EQ(fileMode(key), 0600u);
  EXPECT_TRUE(opensslAccepts("pkey -noout -in " + key + " -passin pass:s3cret"));
  EXPECT_FALSE(opensslAccepts("pkey -noout -in " + key + " -passin pass:wrong"));
  EXPECT_THAT(openssl("asn1parse -in " + key), HasSubstr("des-ede3-cbc"));
  EXPECT_EQ(openssl("x509 -noout -modulus -in " + cert),
            openssl("rsa -noout -modulus -in " + key + " -passin pass:s3cret"));
  EXPECT_THAT(statements(),
              ElementsAre("trace: Key was written: " + quoted("me_at_example.org.key")));
}

TEST_F(CredentialCreationTest, NewPairEntersOnlyTheNextCache) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  ASSERT_EQ(cache.createSelfSignedKeyPair("device-17", "dev@example.org", "pw", 0), 0);
  EXPECT_TRUE(test::fileExists(file("device-17.crt")));
  EXPECT_THAT(ids(cache), IsEmpty());

  CertFileCache next(store_, filter_, true);
  EXPECT_THAT(ids(next), ElementsAre("dev@example.org"));
  EXPECT_EQ(next.getFileBaseName("dev@example.org"), "device-17");
  int error = -1;
  std::shared_ptr<Certificate> read = next.getCertificate("dev@example.org", "pw", error, false);
  ASSERT_TRUE(read);
  EXPECT_EQ(X509_check_private_key(read->getX509(), read->getPrivateKey()), 1);
}

TEST_F(CredentialCreationTest, SelfSignedRefusesBadInputInItsOrder) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  EXPECT_EQ(cache.createSelfSignedKeyPair("", "", "", 0), CertFileCache::kEmptyPassword);
  EXPECT_EQ(cache.createSelfSignedKeyPair("subject", "", "pw", 0), CertFileCache::kEmptyEmail);
  EXPECT_THAT(
      statements(),
      ElementsAre("error: Empty password specified - not accepted by PEM_write_bio_PrivateKey when "
                  "a cipher is present",
                  "error: atleast one of email/subject must be set in the certificate"));
  clearLog();
  // A common name holds at most 64 characters, and must be valid UTF-8.
  EXPECT_EQ(cache.createSelfSignedKeyPair("", std::string(60, 'a') + "@b.cd", "pw", 0),
            CertFileCache::kFailed);
  EXPECT_EQ(cache.createSelfSignedKeyPair("bad-utf8", "\xC3(@x", "pw", 0), CertFileCache::kFailed);
  EXPECT_THAT(statements(), IsEmpty());
  EXPECT_THAT(test::listTree(dir_.path()), ElementsAre("root", "root/user"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CredentialCreationTest, ExistingKeyDecidesWhetherToOverwrite) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  test::writeFile(file("a.crt"), "old certificate");
  ASSERT_EQ(cache.createSelfSignedKeyPair("a", "a@x", "pw", 0),
            0);  // a certificate alone is replaced
  const std::string firstKey = test::readFile(file("a.key"));
  EXPECT_EQ(cache.createSelfSignedKeyPair("a", "a@x", "pw", 0), CertFileCache::kExists);
  EXPECT_EQ(test::readFile(file("a.key")), firstKey);
  ASSERT_EQ(cache.createSelfSignedKeyPair("a", "a@x", "pw", CertFileCache::overwriteExisting), 0);
  EXPECT_NE(test::readFile(file("a.key")), firstKey);

  test::makeDirectories(file("d.key/inside"));
  EXPECT_EQ(cache.createSelfSignedKeyPair("d", "d@x", "pw", 0), CertFileCache::kExists);
  EXPECT_FALSE(test::fileExists(file("d.crt")));
}

TEST_F(CredentialCreationTest, FailedWriteLeavesNoStrayFile) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  // A directory where the key file should go cannot be opened for writing.
  test::makeDirectories(file("d.key/inside"));
  EXPECT_EQ(cache.createSelfSignedKeyPair("d", "d@x", "pw", CertFileCache::overwriteExisting),
            CertFileCache::kFailed);
  EXPECT_THAT(messages(LogMask::error), ElementsAre("Can't create file BIO: " + quoted("d.key")));
  EXPECT_FALSE(test::fileExists(file("d.crt")));

  // The certificate cannot be written: the key written just before goes too.
  test::makeDirectories(file("e.crt/inside"));
  EXPECT_EQ(cache.createSelfSignedKeyPair("e", "e@x", "pw", 0), CertFileCache::kFailed);
  EXPECT_FALSE(test::fileExists(file("e.key")));

  CertificateStore missing(dir_ / "nowhere", {});
  CertFileCache nowhere(missing, filter_, true);
  EXPECT_EQ(nowhere.createSelfSignedKeyPair("", "n@x", "pw", 0), CertFileCache::kFailed);
  EXPECT_FALSE(test::fileExists(dir_ / "nowhere"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CredentialCreationTest, KeyWriterReportsOpenSslFailureAndRemovesTheFile) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  PkeyHandle empty(EVP_PKEY_new());  // no key material: the PEM writer fails
  EXPECT_EQ(cache.writePrivateKey(file("bad.key"), "pw", empty.get()), CertFileCache::kFailed);
  ASSERT_EQ(messages(LogMask::error).size(), 1u);
  EXPECT_THAT(messages(LogMask::error)[0], StartsWith("ERROR writing '" + quoted("bad.key") +
                                                      "' - PEM_write_bio_PrivateKey: error:"));
  EXPECT_FALSE(test::fileExists(file("bad.key")));

  // The error leaves the queue even when nothing is logged.
  LogFacility::setUp(false);
  EXPECT_EQ(cache.writePrivateKey(file("bad.key"), "pw", empty.get()), CertFileCache::kFailed);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CredentialCreationTest, KeyWriterWarnsWhenTheFileCannotBeMadePrivate) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  RefusingEnvironment refusing;
  Environment::setInstance(&refusing);
  const int result = cache.writePrivateKey(file("open.key"), "pw", test::testKey(0));
  Environment::setInstance(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_THAT(statements(),
              ElementsAre("warning: Could not set private access mode on private key file: " +
                              quoted("open.key"),
                          "trace: Key was written: " + quoted("open.key")));
  EXPECT_TRUE(test::fileExists(file("open.key")));
}

TEST_F(CredentialCreationTest, PasswordEndsAtItsFirstNul) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  ASSERT_EQ(cache.writePrivateKey(file("nul.key"), std::string("abc\0def", 7), test::testKey(0)),
            0);
  EXPECT_TRUE(opensslAccepts("pkey -noout -in " + file("nul.key") + " -passin pass:abc"));
}

TEST_F(CredentialCreationTest, CertificateWriterReplacesTheFile) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  X509Ptr cert = test::makeCertificate(test::CertOptions{"W", "w@x", {}});
  test::writeFile(file("w.crt"), std::string(5000, 'x'));
  EXPECT_EQ(cache.writeCert(file("w.crt"), cert.get()), 0);
  EXPECT_EQ(test::readFile(file("w.crt")), test::toPem(cert.get()));
  EXPECT_EQ(cache.writeCert(dir_ / "missing/w.crt", cert.get()), CertFileCache::kFailed);
  EXPECT_THAT(statements(),
              ElementsAre("error: Can't create file BIO: \"" + (dir_ / "missing/w.crt") + "\""));
}

class CertificateRequestTest : public test::LogCaptureTest {};

TEST_F(CertificateRequestTest, BuildsAVerifiableRequestForOneAddress) {
  std::string csr = "before";
  CertReq request("req@example.org", csr, 2048);
  ASSERT_TRUE(request.generated);
  ASSERT_TRUE(request.pkey);
  EXPECT_EQ(EVP_PKEY_get_bits(request.pkey.get()), 1024);
  EXPECT_THAT(csr, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_THAT(statements(), ElementsAre("debug: Success making requests",
                                        "debug: Created certificate request: \n" + csr));

  test::TempDir dir;
  test::writeFile(dir / "r.csr", csr);
  std::string text;
  ASSERT_EQ(
      test::runCommand("openssl req -verify -noout -text -in " + (dir / "r.csr") + " 2>&1", &text),
      0);
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Version: 1 (0x0)"));
  EXPECT_THAT(text, HasSubstr("Subject: emailAddress = req@example.org\n"));
  EXPECT_THAT(text, HasSubstr("Attributes:\n            (none)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha1WithRSAEncryption"));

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
    EXPECT_TRUE(request.pkey);  // the key was generated before the address was refused
    EXPECT_EQ(csr, "unchanged");
    EXPECT_THAT(statements(), ElementsAre("error: Can't make request"));
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

class RequestLifecycleTest : public CredentialCreationTest {};

TEST_F(RequestLifecycleTest, CertificateOnlyCacheRefusesBeforeLookingAtArguments) {
  CertFileCache cache(store_, filter_, false);
  clearLog();
  std::string csr = "unchanged";
  EXPECT_EQ(cache.createCsr("", "", "", 0, csr), CertFileCache::kNoPrivateKeys);
  EXPECT_EQ(cache.cleanupCsr("", ""), CertFileCache::kNoPrivateKeys);
  EXPECT_EQ(csr, "unchanged");
  EXPECT_THAT(statements(), IsEmpty());
}

TEST_F(RequestLifecycleTest, PendingKeyWaitsInTheTemporaryFileUntilCleanedUp) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  std::string csr;
  ASSERT_EQ(cache.createCsr("", "p@example.org", "pw", 0, csr), 0);
  EXPECT_THAT(test::listTree(userDir_), ElementsAre("p_at_example.org.tpk"));
  EXPECT_EQ(fileMode(file("p_at_example.org.tpk")), 0600u);
  EXPECT_THAT(test::readFile(file("p_at_example.org.tpk")),
              StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  test::writeFile(dir_ / "r.csr", csr);
  EXPECT_EQ(openssl("req -noout -modulus -in " + (dir_ / "r.csr")),
            openssl("rsa -noout -modulus -passin pass:pw -in " + file("p_at_example.org.tpk")));

  // A second request replaces the pending key.
  const std::string firstKey = test::readFile(file("p_at_example.org.tpk"));
  ASSERT_EQ(cache.createCsr("", "p@example.org", "pw", 0, csr), 0);
  EXPECT_NE(test::readFile(file("p_at_example.org.tpk")), firstKey);

  clearLog();
  EXPECT_EQ(cache.cleanupCsr("", "p@example.org"), 0);
  EXPECT_THAT(test::listTree(userDir_), IsEmpty());
  EXPECT_THAT(statements(),
              ElementsAre("trace: Key was cleaned up: " + quoted("p_at_example.org.tpk")));

  clearLog();
  EXPECT_EQ(cache.cleanupCsr("", "p@example.org"), CertFileCache::kTempKeyNotRemoved);
  EXPECT_THAT(statements(),
              ElementsAre("error: Error (system:0) deleting temporary private key file: " +
                          quoted("p_at_example.org.tpk")));
}

TEST_F(RequestLifecycleTest, FlagsDecideAboutAnExistingKey) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  test::writeFile(file("k.key"), "installed key");
  std::string csr = "unchanged";
  EXPECT_EQ(cache.createCsr("k", "k@x", "pw", 0, csr), CertFileCache::kExists);
  EXPECT_EQ(csr, "unchanged");
  EXPECT_THAT(test::listTree(userDir_), ElementsAre("k.key"));

  ASSERT_EQ(cache.createCsr("k", "k@x", "pw", CertFileCache::overwriteExisting, csr), 0);
  EXPECT_EQ(test::readFile(file("k.key")), "installed key");
  EXPECT_THAT(test::listTree(userDir_), ElementsAre("k.key", "k.tpk"));

  ASSERT_EQ(
      cache.createCsr("j", "j@x", "pw",
                      CertFileCache::overwriteExisting | CertFileCache::skipTemporaryKey, csr),
      0);
  ASSERT_EQ(
      cache.createCsr("k", "k@x", "pw",
                      CertFileCache::overwriteExisting | CertFileCache::skipTemporaryKey, csr),
      0);
  EXPECT_THAT(test::readFile(file("k.key")), StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  EXPECT_THAT(test::listTree(userDir_), ElementsAre("j.key", "k.key", "k.tpk"));
}

TEST_F(RequestLifecycleTest, RefusalsComeInTheirOrder) {
  CertFileCache cache(store_, filter_, true);
  clearLog();
  std::string csr = "unchanged";
  EXPECT_EQ(cache.createCsr("", "", "", 0, csr), CertFileCache::kEmptyPassword);
  EXPECT_EQ(cache.createCsr("", "", "pw", 0, csr), CertFileCache::kEmptyBaseName);
  EXPECT_EQ(cache.cleanupCsr("", ""), CertFileCache::kEmptyBaseName);
  EXPECT_THAT(statements(), ElementsAre("error: Empty password specified - not accepted by "
                                        "PEM_write_bio_PrivateKey when a cipher is present"));
  clearLog();
  // An address too long for a request: the message names the key file, not the temporary one.
  EXPECT_EQ(cache.createCsr("", std::string(129, 'l'), "pw", 0, csr), CertFileCache::kFailed);
  EXPECT_THAT(statements(),
              ElementsAre("error: Can't make request",
                          "error: Can't generate Certificate Request or private key: " +
                              quoted(std::string(129, 'l') + ".key")));
  EXPECT_EQ(csr, "unchanged");
  EXPECT_THAT(test::listTree(userDir_), IsEmpty());

  // No cache directory: the request is made, its key cannot be stored.
  CertificateStore missing(dir_ / "nowhere", {});
  CertFileCache nowhere(missing, filter_, true);
  clearLog();
  EXPECT_EQ(nowhere.createCsr("", "n@x", "pw", 0, csr), CertFileCache::kFailed);
  EXPECT_THAT(csr, StartsWith("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_THAT(messages(LogMask::error),
              ElementsAre("Can't create file BIO: \"" + (dir_ / "nowhere/user/n_at_x.tpk") + "\""));
  EXPECT_FALSE(test::fileExists(dir_ / "nowhere"));
}

}  // namespace
}  // namespace tavik
