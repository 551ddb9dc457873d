#include "pkg/util/tls_config.h"

#include "ending.h"
#include "init.h"
#include "pkg/util/cert_pool.h"
#include "pkg/util/key_pair.h"
#include "pkg/util/openssl_start.h"
#include "pkg/util/read_file.h"
#include "pkg/util/system_roots.h"

namespace tesmor {

std::string CertSourcePath(const std::string& path, const char* relative) {
  return path.empty() ? CleanPath(CertDir() + "/" + relative) : path;
}

namespace {

// Reads the source CertSourcePath names; a read error ends the process with a fatal log.
std::string ReadSource(const std::string& path, const char* relative) {
  const std::string file = CertSourcePath(path, relative);
  std::string text, err;
  if (!ReadWholeFile(file, &text, &err)) FatalLog(err);
  return text;
}

}  // namespace

ClientTlsConfig GetClientTlsConfig(const std::string& clientCrt, const std::string& clientKey,
                                   const std::string& caCrt) {
  StartOpenSsl();
  // The order decides which failure is reported when several are present.
  ClientTlsConfig config;
  config.identity = LoadIdentity(clientCrt, clientKey);
  config.trust = LoadTrust(caCrt);
  config.server_name = ServiceName();
  return config;
}

KeyPair LoadIdentity(const std::string& clientCrt, const std::string& clientKey) {
  const std::string cert_text = ReadSource(clientCrt, "cert/client.crt");
  const std::string key_text = ReadSource(clientKey, "cert/client.key");
  KeyPair pair;
  std::string err;
  if (!LoadKeyPair(cert_text, key_text, &pair, &err)) FatalLog(err);
  return pair;
}

TrustAnchors LoadTrust(const std::string& caCrt) {
  std::string err;
  if (!SystemRootsUsable(&err)) FatalLog(err);
  // The CA source's certificates join the system roots as trust anchors; one that is a
  // system root already is found all the same.
  const std::string ca_text = ReadSource(caCrt, "cert/root_ca.crt");
  CertPool ca;
  if (AddCertificatesFromPem(&ca, ca_text, Parse::kNow) == 0) Abort("invalid cert in CA PEM");
  TrustAnchors trust;
  trust.ca_certs = std::move(ca.certs);
  trust.ca_source = CertSourcePath(caCrt, "cert/root_ca.crt");
  trust.system_roots = true;
  return trust;
}

}  // namespace tesmor
