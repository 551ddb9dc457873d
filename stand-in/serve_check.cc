/*
 * Turns failures to start serving into messages that say what to change. One function parses the
 * certificate and then the key with OpenSSL and compares the two, stopping at the first fault. The
 * other resolves a listen address, binds plain sockets to it and maps the errno to advice. Neither
 * keeps state between calls, and sockets, address lists and OpenSSL objects are released before
 * they return.
 */
#include "stand-in/serve_check.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ending.h"

namespace tesmor::standin {
namespace {

// One deleter for three OpenSSL types; the overload for the pointer's type picks the matching free
// function.
struct Freer {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// The BIO reads the caller's bytes in place, without a copy, so `text` must outlive it. The length
// is passed because a string_view need not end in NUL.
std::unique_ptr<BIO, Freer> ReadBio(std::string_view text) {
  return std::unique_ptr<BIO, Freer>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses a passphrase prompt: an encrypted key is reported, never asked for.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

bool CheckServerPair(std::string_view cert_pem, std::string_view key_pem,
                     const std::string& cert_path, const std::string& key_path, std::string* err) {
  // The temporary BIO lives until the end of this statement, which covers the whole parse. Only
  // the first certificate of the file is read, so a chain has to start with the leaf for the
  // comparison below to work.
  std::unique_ptr<X509, Freer> cert(
      PEM_read_bio_X509(ReadBio(cert_pem).get(), nullptr, NoPassphrase, nullptr));
  std::unique_ptr<EVP_PKEY, Freer> key(
      PEM_read_bio_PrivateKey(ReadBio(key_pem).get(), nullptr, NoPassphrase, nullptr));
  // Failed parses leave entries in the thread's OpenSSL error queue, where later OpenSSL code
  // could take them for its own.
  ERR_clear_error();
  if (cert == nullptr) {
    *err = "-cert " + cert_path +
           " holds no PEM certificate (-----BEGIN CERTIFICATE-----); give the server's "
           "certificate chain, leaf first";
    return false;
  }
  if (key == nullptr) {
    *err = "-key " + key_path +
           " holds no unencrypted PEM private key; give the server's key, decrypted "
           "(openssl pkey -in KEY -out KEY.plain)";
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    *err = "the certificate and key do not match: -key " + key_path +
           " is not the key of the certificate in -cert " + cert_path +
           "; give the key that was made with that certificate (for a set made by -make-pki, "
           "DIR/server/server.crt and DIR/server/server.key)";
    return false;
  }
  return true;
}

std::string ListenFailure(const std::string& listen) {
  // The last colon separates the port, since an IPv6 address has colons itself: "[::1]:6060"
  // splits into "[::1]" and "6060". The brackets come off below because getaddrinfo expects the
  // bare address.
  const size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes an empty host mean the wildcard address; AI_NUMERICSERV accepts only a number
  // as the port.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return "\"" + listen + "\" is not an address of this machine (" + gai_strerror(rc) +
           "); give -listen ADDR:PORT, e.g. 127.0.0.1:6060";
  }
  // Keeps the first bind error and ends the loop on it. An address whose socket cannot be created
  // is passed over and leaves this at 0.
  int failure = 0;
  for (addrinfo* ai = found; ai != nullptr && failure == 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as gRPC's listener does
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) failure = errno;
    close(fd);
  }
  freeaddrinfo(found);
  switch (failure) {
    case 0:
      return "";
    case EADDRINUSE:
      return "the address is in use by another program; stop it (ss -ltnp 'sport = :" + port +
             "' shows which) or give another port with -listen";
    case EACCES:
      return "port " + port +
             " is a privileged port (below 1024) and this user may not bind it; give a port "
             "of 1024 or above with -listen (the client dials 6060), or run with "
             "CAP_NET_BIND_SERVICE";
    case EADDRNOTAVAIL:
      return "the address is not one of this machine's; give one of its own addresses, "
             "127.0.0.1, or 0.0.0.0 for all";
    default:
      return ErrnoText(failure);
  }
}

}  // namespace tesmor::standin
