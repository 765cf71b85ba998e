// A randomized model of the store that every step of the cache must match, with no secret in any
// statement, request or stray file.
#include <future>
#include <optional>
#include <random>

#include "base/compactstringmap.h"
#include "crypto/certificateindex.h"
#include "support/storetest.h"

namespace tavik {
namespace {

const std::string kPassword = "Pw-7f3a9c-distinctive";

struct Files {  // of one base name: the number of the key that each file holds
  std::optional<int> crt, key, tpk;
};

class ModelTest : public test::StoreTest {
 protected:
  // Self-signed, reQuest, Cleanup, Install, Remove, Lookup or Open a new cache, for one of five.
  void step(std::mt19937& random) {
    const auto pick = [&random](int n) { return static_cast<int>(random() % n); };
    const char op = "ssqqqcciiiirrrllllllloo"[pick(23)];
    const std::string user = "u" + std::to_string(pick(5)), email = user + "@x";
    Files& f = files_[user + "_at_x"];
    const int flags = pick(2) | (pick(4) == 0 ? 4 : 0), exists = (flags & 1) == 0 && f.key ? 2 : 0;
    const bool indexed = index_.count(email) > 0;
    int expected = exists, result = 0;
    if (op == 's') {
      result = cache_->createSelfSignedKeyPair("", email, kPassword, flags & 1);
      if (exists == 0) f = {++keys_, keys_, f.tpk};
    } else if (op == 'q') {
      result = cache_->createCsr("", email, kPassword, flags, requests_[++keys_]);
      if (exists == 0) ((flags & 4) != 0 ? f.key : f.tpk) = keys_;
    } else if (op == 'c') {
      result = cache_->cleanupCsr("", email), expected = f.tpk ? 0 : 11;
      f.tpk.reset();
    } else if (op == 'i') {  // mostly for the pending key, as an authority answers; else for key 0
      const int forKey = pick(4) != 0 ? f.tpk.value_or(0) : 0;
      BioPtr bio(BIO_new_mem_buf(requests_[forKey].data(), -1));
      X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
      PkeyHandle key(request ? X509_REQ_get_pubkey(request.get()) : nullptr);
      test::CertRecipe recipe = test::userRecipe(email, key ? key.get() : test::testKey(2));
      recipe.signer = test::testKey(3);
      result = cache_->saveCert("", test::toPem(test::makeCertificate(recipe).get()), flags & 1);
      expected = (flags & 1) == 0 && f.crt ? 2 : !f.tpk ? 10 : 0;
      if (expected == 0) f = {forKey, f.tpk, std::nullopt};
    } else if (op == 'r') {
      result = cache_->removeCert(email), expected = !indexed ? 4 : f.crt ? 0 : 1;
      if (expected == 0) f = Files(), index_.erase(email);
    } else if (op == 'l') {
      std::shared_ptr<Certificate> found = cache_->getCertificate(email, kPassword, result, true);
      expected = !indexed ? 1000100
                 : !f.crt ? 1000101
                 : !f.key ? 1000104
                          : (*f.key != *f.crt) * 1000103;
      EXPECT_TRUE(result != 0 ||
                  (found && found->getPrivateKey() && found->identity().email == email));
    } else {
      open("keysq"), index_.clear();
      for (const auto& each : files_) {
        if (each.second.crt && each.second.key) index_.insert(each.first.substr(0, 2) + "@x");
      }
    }
    EXPECT_EQ(result, op == 'o' ? 0 : expected) << op;
    ++outcomes_[op + std::to_string(result)];
  }

  void expectModelAndNoSecrets() {
    std::vector<std::string> files, ids;
    for (const auto& each : files_) {
      for (const auto& file : {std::make_pair(".crt", each.second.crt),
                               {".key", each.second.key},
                               {".tpk", each.second.tpk}}) {
        if (file.second) files.push_back(each.first + file.first + "*");
      }
    }
    for (const std::string& email : index_)
      ids.push_back(email + "=" + email.substr(0, 2) + "_at_x");
    EXPECT_EQ(this->files(), files);
    EXPECT_EQ(index(), ids);
    for (const std::string& line : log_) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    for (const std::string& name : files) {  // a key is in key files alone, and encrypted
      const std::string text = test::readFile(path(name.substr(0, name.size() - 1)));
      EXPECT_EQ(text.find(kPassword), std::string::npos);
      EXPECT_EQ(text.find("KEY-----") != std::string::npos,
                text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == 0);
    }
  }

  std::map<std::string, Files> files_;
  std::set<std::string> index_;
  std::map<int, std::string> requests_;
  std::map<std::string, int> outcomes_;
  int keys_ = 0;
};

TEST_F(ModelTest, RandomOperationsKeepFilesAndIndexAsModelled) {
  open("keys");
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    for (int n = 0; n < 1000 && !HasFailure(); ++n, log_.clear()) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(n));
      step(random);
      expectModelAndNoSecrets();
    }
  }
  for (const auto& request : requests_)
    EXPECT_EQ(request.second.find("KEY-----"), std::string::npos);
  // The const lookups, from several threads at once, find what one thread finds.
  const auto lookUpAll = [this] {
    std::vector<std::string> ids;
    std::string seen = std::to_string(cache_->listIds(ids)) + ";";
    for (int user = 0, code = 0; user < 5; ++user) {
      const std::string email = "u" + std::to_string(user) + "@x";
      const bool found = cache_->getCertificate(email, kPassword, code, false) != nullptr;
      seen += std::to_string(found) + ":" + std::to_string(code) + ",";
    }
    return seen;
  };
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, lookUpAll));
  for (auto& run : runs) EXPECT_EQ(run.get(), lookUpAll());
  // The seeds reach the outcomes that matter, not only refusals.
  EXPECT_GT(std::min({outcomes_["l0"], outcomes_["l1000103"], outcomes_["i0"], outcomes_["r0"]}),
            0);
}

// The watcher's two tables against a plain map over random steps: the file table
// (CompactStringMap) and the index (CertificateIndex), shared now and then, whose shared copies
// keep what they held whatever the index does afterwards.
TEST(TableModelTest, CompactMapAndSharedIndexHoldWhatAMapHolds) {
  using Map = std::map<std::string, std::string>;
  std::mt19937 random(7);
  CompactStringMap compact;
  CertificateIndex index;
  Map model;
  std::vector<std::pair<CertificateIndex, Map>> copies;
  const auto contents = [](const auto& table) {
    Map held;
    table.forEach([&held](auto key, auto value) { held.emplace(key, value); });
    return held;
  };
  for (int n = 0; n < 30000; ++n) {
    const std::string key = "k" + std::to_string(random() % 2000);
    const std::string value(random() % 40, static_cast<char>('a' + random() % 26));
    const unsigned op = random() % 20;
    if (op < 11) compact.set(key, value), index.set(key, value), model[key] = value;
    const bool held = model.count(key) != 0;
    if (op >= 11 && op < 19) {
      EXPECT_EQ(compact.erase(key), held);
      EXPECT_EQ(index.erase(key), held);
      model.erase(key);
    }
    if (op == 19 && n % 7 == 0) copies.emplace_back(index.share(), model);
    const auto found = compact.find(key);
    const std::string now = model.count(key) != 0 ? model[key] : "-";
    EXPECT_EQ(found ? std::string(*found) : "-", now);
    EXPECT_EQ(index.find(key) ? *index.find(key) : "-", now);
  }
  EXPECT_EQ(contents(compact), model);
  EXPECT_EQ(contents(index), model);
  EXPECT_EQ(compact.size(), model.size());
  EXPECT_EQ(index.size(), model.size());
  EXPECT_GT(copies.size(), 10u);
  for (const auto& [copy, then] : copies) EXPECT_EQ(contents(copy), then);
}

}  // namespace
}  // namespace tavik
