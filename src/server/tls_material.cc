/*
 * Makes the server's TLS material, a private CA and one server certificate signed by it, and keeps
 * it as three PEM files in a folder. On a first start the material is generated in memory and then
 * written file by file, with the CA certificate last as the mark that the set is complete. Later
 * starts read the files back and check that they belong together before using them. The CA's
 * private key is never part of the result, so once generation returns nothing more can be issued
 * under that CA. OpenSSL failures become errors through one helper that also empties the library's
 * error queue.
 */
#include "server/tls_material.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "absl/strings/str_cat.h"
#include "util/os_error.h"

#ifndef OSTREL_DEFAULT_HOST
#error "OSTREL_DEFAULT_HOST must name the client's default host"
#endif

namespace ostcli::server {
namespace {

// These deleters let the early returns below release OpenSSL objects. BIO_free_all frees a whole
// chain, which for the single BIOs used here is the same as freeing one.
struct BioFree { void operator()(BIO* b) const { BIO_free_all(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
struct NamesFree { void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// 315,360,000 seconds, which still fits a 32-bit long. Leap days are not counted, so the end falls
// two or three days short of ten calendar years.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

// The OpenSSL error queue as text, emptied so that later calls start clean.
Error sslError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  char buf[256];
  bool first = true;
  // ERR_get_error removes the oldest entry each time, so the text reads from the first cause
  // onwards: "what: first; second". With an empty queue the text is just `what`.
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    absl::StrAppend(&text, first ? ": " : "; ", buf);
    first = false;
  }
  return Error::New(std::move(text));
}

Result<KeyPtr> newKey() {
  // P-256 keys are quick to make and every gRPC TLS stack accepts them.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("could not generate key");
  return key;
}

// Appends the organisation and then the common name to `name` in place. OpenSSL refuses a common
// name longer than 64 characters, so that limit applies to the first server name given to
// GenerateTlsMaterial.
Status setName(X509_NAME* name, const char* common_name) {
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("ostrel-local"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0)) {
    return sslError("could not set certificate name");
  }
  return Ok();
}

// Adds one extension written in OpenSSL's configuration syntax. The context supplies what some
// values are computed from: "hash" needs the public key already set on `cert`, and "keyid:always"
// needs the subject key identifier already on `issuer`. X509_add_ext stores a copy, so `ext` is
// still freed here.
Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return sslError("could not add certificate extension");
  return Ok();
}

// Subject alternative names built entry by entry, so that no name is ever
// parsed as configuration text.
Status addNames(X509* cert, const std::vector<std::string>& names) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> gens(sk_GENERAL_NAME_new_null());
  if (!gens) return sslError("could not list names");
  for (const std::string& n : names) {
    // `gen` has no owner until the push below succeeds, so each failure before that frees it by
    // hand. Afterwards `gens` frees it together with the list.
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) return sslError("could not add name");
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str())) {
      GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else {
      // Not being an address is an expected outcome here, so anything it queued must not turn up
      // in a later error message.
      ERR_clear_error();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || !ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size()))) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gen);
        return sslError("could not add name");
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    if (!sk_GENERAL_NAME_push(gens.get(), gen)) {
      GENERAL_NAME_free(gen);
      return sslError("could not add name");
    }
  }
  // The list is encoded into the certificate and stays ours to free. X509V3_ADD_DEFAULT fails if
  // the extension is already there, so this works once per certificate.
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT)) {
    return sslError("could not add names");
  }
  return Ok();
}

// A certificate for `key` with a random serial number, valid from an hour
// ago (clock skew between processes) for ten years.
Result<X509Ptr> newCert(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) return sslError("could not make certificate");
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return sslError("could not set serial number");
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) {
    return sslError("could not set validity");
  }
  if (!X509_set_pubkey(cert.get(), key)) return sslError("could not set public key");
  OSTCLI_RETURN_IF_ERROR(setName(X509_get_subject_name(cert.get()), common_name));
  // Not finished yet: the caller still has to set the issuer, add the extensions and sign, in that
  // order.
  return cert;
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return sslError("could not write certificate");
  char* data = nullptr;
  // `data` points into the BIO's buffer and is not NUL-terminated, so it is copied by length
  // before the BIO goes away.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and depends on the mode of the file it
  // ends up in.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return sslError("could not write key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Why the three files do not make one set of material ("" when they do):
// each parses, the key belongs to the certificate, the CA issued it.
std::string damage(const TlsMaterial& m, const std::string& dir) {
  // These BIOs read directly from the strings in `m` without copying them.
  BioPtr ca_bio(BIO_new_mem_buf(m.ca_pem.data(), static_cast<int>(m.ca_pem.size())));
  BioPtr cert_bio(BIO_new_mem_buf(m.server_cert_pem.data(), static_cast<int>(m.server_cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(m.server_key_pem.data(), static_cast<int>(m.server_key_pem.size())));
  if (!ca_bio || !cert_bio || !key_bio) return "out of memory";
  X509Ptr ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  std::string why;
  // The parse checks come first because the two comparisons need all the objects they use. Only
  // the first problem found is reported.
  if (!ca) {
    why = absl::StrCat(dir, "/", kCaFile, " is not a PEM certificate");
  } else if (!cert) {
    why = absl::StrCat(dir, "/", kServerCertFile, " is not a PEM certificate");
  } else if (!key) {
    why = absl::StrCat(dir, "/", kServerKeyFile, " is not a PEM private key");
  } else if (X509_check_private_key(cert.get(), key.get()) != 1) {
    why = absl::StrCat(dir, "/", kServerKeyFile, " is not the key of ", kServerCertFile);
  } else if (X509_check_issued(ca.get(), cert.get()) != X509_V_OK) {
    why = absl::StrCat(dir, "/", kServerCertFile, " was not issued by the CA of ", kCaFile);
  }
  // A failed parse or comparison leaves entries in OpenSSL's queue. The reason is already in
  // `why`, so they are dropped.
  ERR_clear_error();
  return why;
}

// An empty file is not an error here: it gives an empty string, which damage() then reports as not
// being PEM.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::PathError("open", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::PathError("read", path, errno);
  return ss.str();
}

// Writes path through a temporary file in the same folder: mode, data,
// fsync, rename.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = absl::StrCat(path, ".tmp");
  ::unlink(tmp.c_str());
  // O_EXCL insists on creating the file, which is why a leftover from an interrupted run is
  // unlinked first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::New(absl::StrCat("open ", tmp, ": ", std::strerror(errno)));
  auto fail = [&](const char* op) {
    // The message is built before the cleanup, since close and unlink may change errno.
    Error err = Error::New(absl::StrCat(op, " ", tmp, ": ", std::strerror(errno)));
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The mode passed to open is reduced by the umask: with umask 077, 0644 would become 0600.
  // Setting it again gives exactly the requested mode.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so the loop continues from `off`, and a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not come to stand for
  // contents that never reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    Error err = Error::New(absl::StrCat("close ", tmp, ": ", std::strerror(errno)));
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename replaces an existing file in one step: a reader sees the old contents or the new,
  // not a mixture.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::New(absl::StrCat("rename ", tmp, ": ", std::strerror(errno)));
    ::unlink(tmp.c_str());
    return err;
  }
  return Ok();
}

}  // namespace

std::string_view DefaultHostName() { return OSTREL_DEFAULT_HOST; }

// The order matters: the first name also becomes the certificate's common name. All four go into
// the alternative names, so clients can connect by host name or by either loopback address.
std::vector<std::string> DefaultServerNames() {
  return {std::string(DefaultHostName()), "localhost", "127.0.0.1", "::1"};
}

Result<TlsMaterial> GenerateTlsMaterial(const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("no server names for the certificate");
  // Errors left on this thread by earlier OpenSSL calls would otherwise be appended to the
  // messages below.
  ERR_clear_error();
  OSTCLI_TRY(KeyPtr ca_key, newKey());
  OSTCLI_TRY(X509Ptr ca, newCert(ca_key.get(), "ostrel-local CA"));
  // The CA is self-signed, so its issuer is its own subject.
  if (!X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()))) {
    return sslError("could not set issuer");
  }
  // pathlen:0 lets this CA issue end certificates but no further CAs below it.
  OSTCLI_RETURN_IF_ERROR(addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  OSTCLI_RETURN_IF_ERROR(addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  OSTCLI_RETURN_IF_ERROR(addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash"));
  // The signature covers everything set so far, so any change to the certificate has to come
  // before this call.
  if (!X509_sign(ca.get(), ca_key.get(), EVP_sha256())) return sslError("could not sign CA certificate");

  OSTCLI_TRY(KeyPtr key, newKey());
  OSTCLI_TRY(X509Ptr cert, newCert(key.get(), names.front().c_str()));
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()))) {
    return sslError("could not set issuer");
  }
  OSTCLI_RETURN_IF_ERROR(addExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE"));
  OSTCLI_RETURN_IF_ERROR(addExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature"));
  OSTCLI_RETURN_IF_ERROR(addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth"));
  OSTCLI_RETURN_IF_ERROR(addExt(cert.get(), ca.get(), NID_subject_key_identifier, "hash"));
  // Copies the CA's subject key identifier, so it depends on that extension having been added to
  // `ca` above.
  OSTCLI_RETURN_IF_ERROR(addExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always"));
  OSTCLI_RETURN_IF_ERROR(addNames(cert.get(), names));
  // Signed with the CA's key, not with the server's own.
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) {
    return sslError("could not sign server certificate");
  }

  TlsMaterial m;
  OSTCLI_TRY(m.ca_pem, certPem(ca.get()));
  OSTCLI_TRY(m.server_cert_pem, certPem(cert.get()));
  OSTCLI_TRY(m.server_key_pem, keyPem(key.get()));
  return m;
}

Result<TlsMaterial> LoadOrCreateTlsMaterial(const std::string& dir) {
  // Creates only the last folder of the path, so its parent must exist. A folder that is already
  // there keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New(absl::StrCat("could not create TLS folder ", dir, ": ", std::strerror(errno)));
  }
  const std::string ca_path = absl::StrCat(dir, "/", kCaFile);
  const std::string cert_path = absl::StrCat(dir, "/", kServerCertFile);
  const std::string key_path = absl::StrCat(dir, "/", kServerKeyFile);

  // ca.pem is written last, so without it no client can have trusted the
  // material yet: whatever else is there is left from an interrupted first
  // start and is replaced. With it, clients may trust this CA, and material
  // that does not read back is reported: a new CA would lock them all out.
  auto hint = [&] {
    return absl::StrCat(": restore it, or remove ", ca_path,
                        " to generate new material (clients must then trust the new one)");
  };
  if (::access(ca_path.c_str(), F_OK) == 0) {
    TlsMaterial m;
    for (auto [path, text] : {std::pair{&ca_path, &m.ca_pem},
                              {&cert_path, &m.server_cert_pem},
                              {&key_path, &m.server_key_pem}}) {
      auto got = readFile(*path);
      if (!got.ok()) {
        return Error::New(absl::StrCat("TLS material in ", dir, " is incomplete: ", got.error().Text(), hint()));
      }
      *text = std::move(*got);
    }
    if (std::string why = damage(m, dir); !why.empty()) {
      return Error::New(absl::StrCat("TLS material in ", dir, " is damaged: ", why, hint()));
    }
    // A key file left readable by others (an older copy, a careless
    // restore) is tightened rather than trusted as it is.
    ::chmod(key_path.c_str(), 0600);
    return m;
  }
  // errno is still the one set by access(). Only a missing file means a first start; with any
  // other error, such as a denied search of the folder, a CA that clients already trust might be
  // there and must not be replaced.
  if (errno != ENOENT) return util::PathError("access", ca_path, errno);

  OSTCLI_TRY(TlsMaterial m, GenerateTlsMaterial(DefaultServerNames()));
  // The key first and the CA last: a reader that finds ca.pem finds the rest.
  OSTCLI_RETURN_IF_ERROR(writeFileAtomic(key_path, m.server_key_pem, 0600));
  OSTCLI_RETURN_IF_ERROR(writeFileAtomic(cert_path, m.server_cert_pem, 0644));
  OSTCLI_RETURN_IF_ERROR(writeFileAtomic(ca_path, m.ca_pem, 0644));
  return m;
}

}  // namespace ostcli::server
