#include "pkg/util/server_chain.h"

#include <ctime>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "pkg/util/cert_pool.h"
#include "pkg/util/system_roots.h"

namespace tesmor {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// " (valid until 2024-01-01)" for an expired certificate, " (valid from ...)" for one not
// yet valid; empty otherwise.
std::string ValidityNote(int code, X509* cert) {
  const ASN1_TIME* when = nullptr;
  const char* what = nullptr;
  if (code == X509_V_ERR_CERT_HAS_EXPIRED) {
    when = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
    what = " (valid until ";
  } else if (code == X509_V_ERR_CERT_NOT_YET_VALID) {
    when = cert != nullptr ? X509_get0_notBefore(cert) : nullptr;
    what = " (valid from ";
  }
  std::tm tm{};
  if (when == nullptr || ASN1_TIME_to_tm(when, &tm) != 1) return "";
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string(what) + date + ")";
}

bool HasDnsName(X509* leaf) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    if (sk_GENERAL_NAME_value(names, i)->type == GEN_DNS) found = true;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Fills `store` with the CA certificates and with the system roots that the chain can reach:
// those named as issuer (or subject) by a certificate of the chain, and so on upwards.
void AddReachableAnchors(X509_STORE* store, STACK_OF(X509)* chain, const TrustAnchors& anchors,
                         const CertPool* system_roots) {
  for (const auto& cert : anchors.ca_certs) X509_STORE_add_cert(store, cert.get());
  if (system_roots == nullptr) return;
  std::vector<const X509_NAME*> names;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    names.push_back(X509_get_subject_name(sk_X509_value(chain, i)));
    names.push_back(X509_get_issuer_name(sk_X509_value(chain, i)));
  }
  for (const auto& cert : anchors.ca_certs) names.push_back(X509_get_issuer_name(cert.get()));
  std::vector<X509Ptr> added;  // keeps the names above alive
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    for (X509Ptr& root : CertsWithSubject(*system_roots, names[i])) {
      if (X509_STORE_add_cert(store, root.get()) != 1) {
        ERR_clear_error();  // already in the store
        continue;
      }
      names.push_back(X509_get_issuer_name(root.get()));
      added.push_back(std::move(root));
    }
  }
}

// Verifies the chain's path to an anchor: the CA source's certificates, and the system
// roots when given. On failure fills `finding` (when given) with where and why.
bool VerifyPath(STACK_OF(X509)* chain, const TrustAnchors& anchors, const CertPool* system_roots,
                std::string* err, ChainFinding* finding) {
  X509* leaf = sk_X509_value(chain, 0);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  AddReachableAnchors(store.get(), chain, anchors, system_roots);
  // Every certificate of the pool is a trust anchor, a CA's intermediate included.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    *err = "tls: failed to verify the server's certificate: ";
    *err += X509_verify_cert_error_string(code);
    *err += ValidityNote(code, X509_STORE_CTX_get_current_cert(ctx.get()));
    if (code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
        code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
      *err += " (not signed by a trusted root or by the service's CA)";
    }
    if (finding != nullptr) {
      X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
      if (at != nullptr) X509_up_ref(at);
      *finding = ChainFinding{ChainFinding::Check::kPath, X509_verify_cert_error_string(code),
                              X509Ptr(at, X509Free()), system_roots != nullptr};
    }
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

bool VerifyServerChain(STACK_OF(X509)* chain, const std::string& server_name,
                       const TrustAnchors& anchors, std::string* err, ChainFinding* finding) {
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    *err = "tls: server sent no certificate";
    if (finding != nullptr) finding->check = ChainFinding::Check::kNoCertificate;
    return false;
  }
  X509* leaf = sk_X509_value(chain, 0);
  // Most services chain to their own CA; the system roots are gathered only for the others.
  // More anchors never make a path that verifies fail, so trying the CA alone first changes
  // nothing but the cost.
  bool verified = VerifyPath(chain, anchors, nullptr, err, finding);
  const CertPool* system = nullptr;
  std::string roots_err;
  if (!verified && anchors.system_roots && SystemRoots(&system, &roots_err)) {
    verified = VerifyPath(chain, anchors, system, err, finding);
  }
  if (!verified) return false;

  int match;
  if (IsIpAddress(server_name)) {
    match = X509_check_ip_asc(leaf, server_name.c_str(), 0);
  } else {
    match = X509_check_host(leaf, server_name.data(), server_name.size(),
                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                            nullptr);
  }
  if (match != 1) {
    if (!IsIpAddress(server_name) && !HasDnsName(leaf)) {
      *err = "tls: the server's certificate names no DNS subject alternative name (a common "
             "name alone does not count), so it is not valid for " + server_name;
    } else {
      *err = "tls: the server's certificate is not valid for " + server_name;
    }
    if (finding != nullptr) finding->check = ChainFinding::Check::kName;
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace tesmor
