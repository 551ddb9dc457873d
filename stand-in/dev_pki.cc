/*
 * Builds a small development PKI and writes it as eight new files under dir/cert and dir/server.
 * MakeDevPki settles the host's alternative name, checks that none of the files exist, and makes
 * the keys, certificates and PEM texts in memory before it writes the first file. Issue turns a
 * Profile into a signed certificate: the root signs itself, the server and an intermediate CA, and
 * the intermediate signs the client. A null pointer or an empty string carries a failure up to
 * MakeDevPki, which words the error.
 */
#include "stand-in/dev_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "ending.h"

namespace tesmor::standin {
namespace {

// 315,360,000 seconds: ten years of 365 days, leap days not counted. It is added to the current
// time, not to the backdated start.
constexpr long kTenYears = 3650L * 24 * 60 * 60;
// A certificate starts a few minutes in the past, so a peer whose clock is a little behind
// still takes it.
constexpr long kSkew = 5 * 60;

// One deleter for the three OpenSSL types; the overload is chosen by the pointer's type.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

// What one certificate says about its subject.
struct Profile {
  std::string cn;
  std::vector<std::pair<int, std::string>> extensions;  // NID and its value, in order
};

// Used for the root and the intermediate alike. The order matters: the subject key identifier must
// be in place first, because the self-signed root's authority key identifier is read from that
// same certificate.
Profile CaProfile(const std::string& cn) {
  return {cn,
          {{NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,keyCertSign,cRLSign"},
           {NID_subject_key_identifier, "hash"},
           {NID_authority_key_identifier, "keyid:always"}}};
}

Profile LeafProfile(const std::string& cn, const char* purpose, const std::string& alt_name) {
  Profile p{cn,
            {{NID_basic_constraints, "CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
             {NID_ext_key_usage, purpose},
             {NID_subject_key_identifier, "hash"},
             {NID_authority_key_identifier, "keyid:always"}}};
  // The client passes no alternative name; an empty extension value could not be encoded.
  if (!alt_name.empty()) p.extensions.emplace_back(NID_subject_alt_name, alt_name);
  return p;
}

Key NewKey() { return Key(EVP_RSA_gen(2048)); }

// A certificate for `key` with `profile`, signed by `issuer_key`; self-signed when `issuer`
// is null. Null on failure.
Cert Issue(EVP_PKEY* key, const Profile& profile, X509* issuer, EVP_PKEY* issuer_key) {
  // `issuer_key` must be the private key of `issuer`, or `key` itself when self-signed; signing
  // does not compare the two.
  Cert cert(X509_new());
  X509* x = cert.get();
  unsigned char serial[16];
  if (x == nullptr || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // DER integers are signed, so a set top bit would make the number negative. Clearing it leaves
  // 127 random bits.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  // The subject name is filled in before the issuer name, since a self-signed certificate copies
  // its own. The public key must also be set by now: the "hash" key identifier is computed from
  // it.
  ok = ok && X509_set_version(x, X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x), -kSkew) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), kTenYears) != nullptr &&
       X509_set_pubkey(x, key) == 1 &&
       X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(profile.cn.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x)) == 1;
  if (!ok) return nullptr;
  X509V3_CTX ctx;
  // Tells the extension code whose key identifiers to read; a self-signed certificate is its own
  // issuer here.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : profile.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed on success and failure alike; freeing null
    // does nothing.
    X509_EXTENSION_free(ext);
    if (!ok) return nullptr;
  }
  // Comes last because the signature covers the names, dates and extensions set above.
  if (X509_sign(x, issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// The PEM text that `write` puts into a memory BIO; empty on failure.
template <class Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || !write(bio.get())) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes out, as `data` points into the BIO, which is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

std::string CertPem(X509* cert) {
  return Pem([cert](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

// PKCS #8 ("PRIVATE KEY"), or the RSA-specific form ("RSA PRIVATE KEY") when `traditional`.
std::string KeyPem(EVP_PKEY* key, bool traditional) {
  return Pem([key, traditional](BIO* b) {
    return (traditional ? PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0,
                                                               nullptr, nullptr)
                        : PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr,
                                                   nullptr)) == 1;
  });
}

// Creates `path` (which must not exist) with `mode` and writes `text`.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, std::string* err) {
  // O_EXCL makes the call fail if something, even a symbolic link, has appeared at `path` since
  // MakeDevPki looked.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = "cannot create " + path + ": " + ErrnoText(errno);
    return false;
  }
  // The mode given to open is narrowed by the file-creation mask; a key stays 0600 whatever
  // the mask, and a certificate 0644 unless the mask is stricter.
  bool ok = (mode != 0600 || fchmod(fd, 0600) == 0);
  // write may take fewer bytes than asked, so `done` tracks the progress; an interrupted call is
  // repeated from the same place.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Saved because close may change errno. A close error is reported only when the writing went
  // well, so the first failure is the one told.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) *err = "cannot write " + path + ": " + ErrnoText(saved);
  return ok;
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
    return false;
  }
  // Commas and colons are refused too, which matters because the name becomes part of an extension
  // value that OpenSSL splits at commas.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool MakeDevPki(const std::string& dir, const std::string& host, std::vector<std::string>* made,
                std::string* err) {
  in_addr v4;
  in6_addr v6;
  std::string alt_name;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    alt_name = "IP:" + host;
  } else if (IsHostName(host)) {
    alt_name = "DNS:" + host;
  } else {
    *err = "-name \"" + host + "\" is not a host name or an IP address";
    return false;
  }

  const std::string cert_dir = dir + "/cert";
  const std::string server_dir = dir + "/server";
  struct File {
    std::string path;
    std::string text;
    mode_t mode;
  };
  // The texts are filled in by index further down, so the order here and the numbers there must
  // change together.
  std::vector<File> files = {
      {cert_dir + "/root_ca.crt", "", 0644},    {cert_dir + "/client.crt", "", 0644},
      {cert_dir + "/client.key", "", 0600},     {server_dir + "/server.crt", "", 0644},
      {server_dir + "/server.key", "", 0600},   {server_dir + "/root_ca.key", "", 0600},
      {server_dir + "/inter.crt", "", 0644},    {server_dir + "/inter.key", "", 0600}};
  // All paths are checked before anything is made, so one leftover file stops the run with the
  // disk untouched. lstat also finds a symbolic link whose target is gone.
  for (const File& f : files) {
    struct stat st;
    if (lstat(f.path.c_str(), &st) == 0) {
      *err = f.path + " exists already; remove the old set or choose another directory";
      return false;
    }
  }
  std::error_code ec;
  for (const std::string& d : {cert_dir, server_dir}) {
    // Makes missing parents too, so `dir` need not exist; a directory already there is no error.
    std::filesystem::create_directories(d, ec);
    if (ec) {
      *err = "cannot make the directory " + d + ": " + ec.message();
      return false;
    }
  }

  Key root_key = NewKey(), inter_key = NewKey(), server_key = NewKey(), client_key = NewKey();
  if (!root_key || !inter_key || !server_key || !client_key) {
    *err = "cannot make an RSA key";
    return false;
  }
  // The root comes first as the others depend on it; a failed issuer leaves its dependents null,
  // and the check below catches them all.
  Cert root = Issue(root_key.get(), CaProfile("tesmor dev root CA"), nullptr, root_key.get());
  Cert inter = root ? Issue(inter_key.get(), CaProfile("tesmor dev client CA"), root.get(),
                            root_key.get())
                    : nullptr;
  Cert server = root ? Issue(server_key.get(), LeafProfile(host, "serverAuth", alt_name),
                             root.get(), root_key.get())
                     : nullptr;
  Cert client = inter ? Issue(client_key.get(), LeafProfile("tesmor dev client", "clientAuth", ""),
                              inter.get(), inter_key.get())
                      : nullptr;
  if (!root || !inter || !server || !client) {
    *err = "cannot issue the certificates";
    return false;
  }
  files[0].text = CertPem(root.get());
  // The client's own certificate goes first, then the intermediate, so a peer that knows only the
  // root can build the chain.
  files[1].text = CertPem(client.get()) + CertPem(inter.get());
  files[2].text = KeyPem(client_key.get(), true);
  files[3].text = CertPem(server.get());
  files[4].text = KeyPem(server_key.get(), false);
  files[5].text = KeyPem(root_key.get(), false);
  files[6].text = CertPem(inter.get());
  files[7].text = KeyPem(inter_key.get(), false);
  // Cleared just before writing, so the earlier failures leave the caller's list as it was.
  made->clear();
  for (const File& f : files) {
    // Empty text is how Pem reports a failure.
    if (f.text.empty()) {
      *err = "cannot encode " + f.path;
      return false;
    }
    if (!WriteNew(f.path, f.text, f.mode, err)) return false;
    // Added after the file is complete. If a later one fails, the list names the files already
    // written, which stay on disk.
    made->push_back(f.path);
  }
  return true;
}

}  // namespace tesmor::standin
