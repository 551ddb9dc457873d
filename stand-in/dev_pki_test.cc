#include "stand-in/dev_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace tesmor::standin {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Certs {
  std::vector<X509*> certs;
  ~Certs() {
    for (X509* c : certs) X509_free(c);
  }
};

// Every certificate of the PEM file at `path`, in order.
void ReadCerts(const std::string& path, Certs* out) {
  std::string text = Read(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out->certs.push_back(c);
  BIO_free(bio);
}

// Verifies the chain in `chain_path` (leaf first) against the single root in `root_path` for
// `purpose`; returns OpenSSL's verdict text ("ok" when it holds).
std::string Verify(const std::string& chain_path, const std::string& root_path, int purpose) {
  Certs chain, root;
  ReadCerts(chain_path, &chain);
  ReadCerts(root_path, &root);
  if (chain.certs.empty() || root.certs.size() != 1) return "unreadable";
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.certs[0]);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.certs.size(); ++i) sk_X509_push(untrusted, chain.certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain.certs[0], untrusted);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  std::string verdict = X509_verify_cert(ctx) == 1
                            ? "ok"
                            : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return verdict;
}

class DevPkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tesmor-dev-pki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DevPkiTest, MakesChainsThatVerifyForTheirPurposesWithPrivateKeys) {
  // Keys stay 0600 even when the file-creation mask would let others read them.
  mode_t old_mask = umask(0);
  std::vector<std::string> made;
  std::string err;
  bool ok = MakeDevPki(dir_ + "/pki", "svc.example.test", &made, &err);
  umask(old_mask);
  ASSERT_TRUE(ok) << err;
  const std::string pki = dir_ + "/pki";
  struct File {
    const char* path;
    mode_t mode;
    const char* pem_begins;
  } files[] = {
      {"/cert/root_ca.crt", 0644, "-----BEGIN CERTIFICATE-----"},
      {"/cert/client.crt", 0644, "-----BEGIN CERTIFICATE-----"},
      {"/cert/client.key", 0600, "-----BEGIN RSA PRIVATE KEY-----"},
      {"/server/server.crt", 0644, "-----BEGIN CERTIFICATE-----"},
      {"/server/server.key", 0600, "-----BEGIN PRIVATE KEY-----"},
      {"/server/root_ca.key", 0600, "-----BEGIN PRIVATE KEY-----"},
      {"/server/inter.crt", 0644, "-----BEGIN CERTIFICATE-----"},
      {"/server/inter.key", 0600, "-----BEGIN PRIVATE KEY-----"},
  };
  ASSERT_EQ(made.size(), std::size(files));
  for (size_t i = 0; i < std::size(files); ++i) {
    const std::string path = pki + files[i].path;
    EXPECT_EQ(made[i], path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, files[i].mode) << path;
    EXPECT_EQ(Read(path).rfind(files[i].pem_begins, 0), 0u) << path;
  }

  EXPECT_EQ(Verify(pki + "/cert/client.crt", pki + "/cert/root_ca.crt", X509_PURPOSE_SSL_CLIENT),
            "ok");
  EXPECT_EQ(Verify(pki + "/server/server.crt", pki + "/cert/root_ca.crt",
                   X509_PURPOSE_SSL_SERVER),
            "ok");
  // Each leaf serves its own side only.
  EXPECT_NE(Verify(pki + "/cert/client.crt", pki + "/cert/root_ca.crt", X509_PURPOSE_SSL_SERVER),
            "ok");
  EXPECT_NE(Verify(pki + "/server/server.crt", pki + "/cert/root_ca.crt",
                   X509_PURPOSE_SSL_CLIENT),
            "ok");

  Certs server, client;
  ReadCerts(pki + "/server/server.crt", &server);
  ReadCerts(pki + "/cert/client.crt", &client);
  ASSERT_EQ(server.certs.size(), 1u);
  ASSERT_EQ(client.certs.size(), 2u);
  // The name is a DNS subject alternative name, which the client requires.
  EXPECT_EQ(X509_check_host(server.certs[0], "svc.example.test", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                            nullptr),
            1);
  for (auto [cert, key_path] : {std::pair{server.certs[0], "/server/server.key"},
                                {client.certs[0], "/cert/client.key"}}) {
    std::string key_text = Read(pki + key_path);
    BIO* bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr) << key_path;
    EXPECT_EQ(X509_check_private_key(cert, key), 1) << key_path;
    EVP_PKEY_free(key);
  }
}

TEST_F(DevPkiTest, AnAddressGetsAnIpNameAndBadOrTakenPlacesAreRefused) {
  std::vector<std::string> made;
  std::string err;
  ASSERT_TRUE(MakeDevPki(dir_ + "/ip", "127.0.0.1", &made, &err)) << err;
  Certs server;
  ReadCerts(dir_ + "/ip/server/server.crt", &server);
  ASSERT_EQ(server.certs.size(), 1u);
  EXPECT_EQ(X509_check_ip_asc(server.certs[0], "127.0.0.1", 0), 1);

  // A second PKI in the same place would replace keys that may be in use.
  const std::string before = Read(dir_ + "/ip/cert/client.key");
  EXPECT_FALSE(MakeDevPki(dir_ + "/ip", "localhost", &made, &err));
  EXPECT_EQ(err, dir_ + "/ip/cert/root_ca.crt exists already; remove the old set or choose "
                        "another directory");
  EXPECT_EQ(Read(dir_ + "/ip/cert/client.key"), before);

  for (const char* bad : {"", "host:6060", "a b", "-x", "svc/x"}) {
    EXPECT_FALSE(MakeDevPki(dir_ + "/bad", bad, &made, &err)) << bad;
    EXPECT_NE(err.find("is not a host name"), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad"));

  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(MakeDevPki(dir_ + "/file", "localhost", &made, &err));
  EXPECT_NE(err.find("cannot make the directory " + dir_ + "/file/cert"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace tesmor::standin
