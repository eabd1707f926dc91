/*
 * Checks certificate generation and the TLS folder logic against real OpenSSL parsing and chain
 * verification, not against the text of the files. Most checks go through verifies(), which parses
 * both certificates of a set and judges them for one host. The folder tests call
 * LoadOrCreateTlsMaterial, alter or remove files, then call it again to tell reuse, refusal and
 * regeneration apart. Each test works in its own temporary folder, so no state passes between
 * them.
 */
#include "server/tls_material.h"
#include "testutil/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostcli::server {
namespace {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The memory BIO reads pem in place, so pem must outlive it. The parsed certificate is separate
// and owned by the result, which is null when the text holds no readable certificate.
X509Ptr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Verifies cert against ca as a TLS client does: chain, purpose, host name.
bool verifies(const TlsMaterial& m, const std::string& host) {
  X509Ptr ca = parseCert(m.ca_pem);
  X509Ptr cert = parseCert(m.server_cert_pem);
  if (!ca || !cert) return false;
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca still releases its own at the end of the function.
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediate certificates are passed, so the chain can only be built from the server
  // certificate straight to ca.
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  bool ok = X509_verify_cert(ctx) == 1;
  // The context refers to the store and both certificates, so it goes first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(GenerateTlsMaterial, ServerCertificateVerifiesForEveryNameTheClientUses) {
  auto m = GenerateTlsMaterial(DefaultServerNames());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(DefaultHostName(), "api.ostrel.test");
  for (const char* host : {"api.ostrel.test", "localhost", "127.0.0.1", "::1"}) {
    EXPECT_TRUE(verifies(*m, host)) << host;
  }
  for (const char* host : {"other.test", "ostrel.test", "10.0.0.1"}) {
    EXPECT_FALSE(verifies(*m, host)) << host;
  }

  // The key is the server certificate's, and the CA is not the server.
  BIO* bio = BIO_new_mem_buf(m->server_key_pem.data(), static_cast<int>(m->server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  X509Ptr cert = parseCert(m->server_cert_pem);
  X509Ptr ca = parseCert(m->ca_pem);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EXPECT_NE(X509_check_private_key(ca.get(), key), 1);
  EVP_PKEY_free(key);
  // X509_check_ca has several non-zero results for different kinds of CA, and 0 means not a CA,
  // hence the comparison with 0.
  EXPECT_NE(X509_check_ca(ca.get()), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
}

TEST(GenerateTlsMaterial, EachCallMakesAnIndependentAuthority) {
  auto a = GenerateTlsMaterial({"localhost"});
  auto b = GenerateTlsMaterial({"localhost"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ca_pem, b->ca_pem);
  // The certificate and key still fit each other here; only the CA is foreign, so the failure
  // comes from the signature chain.
  TlsMaterial mixed{b->ca_pem, a->server_cert_pem, a->server_key_pem};
  EXPECT_FALSE(verifies(mixed, "localhost"));
}

using testutil::TempDir;

// Permission bits only, without the file type. A path that can't be read gives 0, which equals
// none of the expected modes, so a missing file fails the test.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(LoadOrCreateTlsMaterial, WritesOnceWithPrivateKeyAndReusesAfterwards) {
  TempDir tmp;
  // The subfolder does not exist yet, so the 0700 checked below comes from the code under test and
  // not from TempDir.
  const std::string dir = tmp.path() + "/tls";
  auto first = LoadOrCreateTlsMaterial(dir);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/server-key.pem"), 0600u);
  EXPECT_EQ(modeOf(dir + "/server.pem"), 0644u);
  EXPECT_EQ(modeOf(dir + "/ca.pem"), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ca.pem.tmp"));

  auto second = LoadOrCreateTlsMaterial(dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ca_pem, first->ca_pem);
  EXPECT_EQ(second->server_key_pem, first->server_key_pem);
  EXPECT_TRUE(verifies(*second, "api.ostrel.test"));
}

// Once ca.pem is there clients may trust it: material that does not read
// back is reported, naming the file, and left as it is.
TEST(LoadOrCreateTlsMaterial, ReportsDamagedMaterialWithoutReplacingIt) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& dir);
    const char* message;
  };
  const Case cases[] = {
      {"key missing", [](const std::string& d) { std::filesystem::remove(d + "/server-key.pem"); },
       "/server-key.pem: no such file or directory"},
      {"certificate garbled",
       [](const std::string& d) { std::ofstream(d + "/server.pem") << "not a certificate\n"; },
       "/server.pem is not a PEM certificate"},
      {"CA garbled", [](const std::string& d) { std::ofstream(d + "/ca.pem") << ""; }, "/ca.pem is not a PEM certificate"},
      {"key of another certificate",
       [](const std::string& d) {
         // This key is well-formed PEM, so it passes parsing and only the comparison with
         // server.pem can reject it.
         auto other = GenerateTlsMaterial({"localhost"});
         std::ofstream(d + "/server-key.pem") << other->server_key_pem;
       },
       "/server-key.pem is not the key of server.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one kind of damage from hiding the next.
    TempDir tmp;
    auto first = LoadOrCreateTlsMaterial(tmp.path());
    ASSERT_TRUE(first.ok());
    c.damage(tmp.path());
    // Read after the damage: the baseline is the damaged text, empty in the "CA garbled" case, so
    // equality below shows that the failed call wrote nothing to ca.pem.
    std::ifstream ca(tmp.path() + "/ca.pem");
    std::string ca_before((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    auto again = LoadOrCreateTlsMaterial(tmp.path());
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().Text().find(tmp.path() + c.message), std::string::npos) << again.error().Text();
    std::ifstream ca_after(tmp.path() + "/ca.pem");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ca_after)), std::istreambuf_iterator<char>()), ca_before);
  }
}

// Without ca.pem (written last) nothing was ever trusted: what an
// interrupted first start left is replaced.
TEST(LoadOrCreateTlsMaterial, ReplacesMaterialNoClientCanTrustYet) {
  TempDir tmp;
  auto first = LoadOrCreateTlsMaterial(tmp.path());
  ASSERT_TRUE(first.ok());
  // Imitates a first start cut short: the key is whole, server.pem is truncated and ca.pem was
  // never written.
  std::filesystem::remove(tmp.path() + "/ca.pem");
  std::ofstream(tmp.path() + "/server.pem") << "half a certi";
  auto again = LoadOrCreateTlsMaterial(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE(again->ca_pem, first->ca_pem);
  EXPECT_TRUE(verifies(*again, "localhost"));
  EXPECT_EQ(modeOf(tmp.path() + "/server-key.pem"), 0600u);
}

TEST(LoadOrCreateTlsMaterial, ReportsAFolderThatCannotBeMade) {
  // On Linux /proc is a kernel file system that refuses new folders, even to root.
  auto m = LoadOrCreateTlsMaterial("/proc/ostrel-no-such-place/tls");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Text().find("could not create TLS folder"), std::string::npos);
}

}  // namespace
}  // namespace ostcli::server
