#include "cmd/client/transport/cert_text.h"

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/x509v3.h>

namespace tesmor {

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

namespace {

std::string TimeText(const ASN1_TIME* when) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, when);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// "CA:ED:D4:..."; empty for nullptr.
std::string HexText(const ASN1_OCTET_STRING* id) {
  std::string out;
  if (id == nullptr) return out;
  const unsigned char* bytes = ASN1_STRING_get0_data(id);
  for (int i = 0; i < ASN1_STRING_length(id); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string ExpiryText(const X509* cert) {
  if (cert == nullptr) return "";
  return TimeText(X509_get0_notAfter(cert));
}

std::string StartText(const X509* cert) {
  if (cert == nullptr) return "";
  return TimeText(X509_get0_notBefore(cert));
}

TraceCertificate CertificateFields(X509* cert) {
  TraceCertificate c;
  c.subject = NameText(X509_get_subject_name(cert));
  c.names = SanText(cert);
  c.issuer = NameText(X509_get_issuer_name(cert));
  c.valid_from = StartText(cert);
  c.valid_until = ExpiryText(cert);
  c.key_id = HexText(X509_get0_subject_key_id(cert));
  c.issuer_key_id = HexText(X509_get0_authority_key_id(cert));
  return c;
}

std::string SanText(X509* cert) {
  std::string out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string item;
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      item = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      char text[64] = {0};
      const unsigned char* b = ASN1_STRING_get0_data(s);
      if (ASN1_STRING_length(s) == 4) {
        std::snprintf(text, sizeof text, "IP:%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      } else {
        std::snprintf(text, sizeof text, "IP:(%d bytes)", ASN1_STRING_length(s));
      }
      item = text;
    } else {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += item;
  }
  GENERAL_NAMES_free(names);
  return out.empty() ? "none" : out;
}

}  // namespace tesmor
