#pragma once
// TLS material of ostrel-local: a private certificate authority and a server
// certificate it signed, generated in-process with OpenSSL.
//
// The client verifies the server against the default host name of the
// service whatever endpoint it dials, so the server certificate names that
// host, "localhost", "127.0.0.1" and "::1". Clients trust the CA through the
// gRPC variable GRPC_DEFAULT_SSL_ROOTS_FILE_PATH naming ca.pem.
//
// Thread rule: pure functions; LoadOrCreateTlsMaterial touches the folder it
// is given and must not run twice at once on the same folder.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::server {

// PEM texts of one set of TLS material.
struct TlsMaterial {
  std::string ca_pem;           // the CA certificate that clients trust
  std::string server_cert_pem;  // the server certificate, signed by the CA
  std::string server_key_pem;   // the server's private key (PKCS#8)
};

// The client's default host name (the host part of its default endpoint).
std::string_view DefaultHostName();

// The names the server certificate is valid for: the default host name,
// "localhost", "127.0.0.1" and "::1".
std::vector<std::string> DefaultServerNames();

// A fresh CA and a server certificate valid for `names`. A name that parses
// as an IPv4 or IPv6 address becomes an IP address entry, any other a DNS
// name. The CA's key is discarded: nothing else can ever be signed by it.
// REQUIRES: names is not empty.
Result<TlsMaterial> GenerateTlsMaterial(const std::vector<std::string>& names);

// File names inside a TLS folder.
inline constexpr char kCaFile[] = "ca.pem";
inline constexpr char kServerCertFile[] = "server.pem";
inline constexpr char kServerKeyFile[] = "server-key.pem";

// Reads dir/ca.pem, dir/server.pem and dir/server-key.pem when ca.pem is
// there: all three must then parse and fit together, else the error names
// the file at fault (clients may trust that CA: it is never replaced
// unasked). Without ca.pem, generates material for DefaultServerNames() and
// writes the three files (created if missing with mode 0700 for the folder,
// 0600 for the key, 0644 for the certificates; each written to a temporary
// file and renamed, ca.pem last, so a crash never leaves half a file nor a
// CA without its server certificate).
Result<TlsMaterial> LoadOrCreateTlsMaterial(const std::string& dir);

}  // namespace ostcli::server
