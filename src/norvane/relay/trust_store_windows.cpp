#include "norvane/relay/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace norvane::relay {

void add_system_trust(boost::asio::ssl::context& context) {
  // SSL_CERT_FILE and SSL_CERT_DIR still apply, as on every system.
  context.set_default_verify_paths();
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(context.native_handle());
  for (PCCERT_CONTEXT certificate = ::CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
       certificate = ::CertEnumCertificatesInStore(store, certificate)) {
    const unsigned char* der = certificate->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is left out
    X509_STORE_add_cert(trusted, x509);  // a duplicate is refused, harmlessly
    X509_free(x509);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace norvane::relay
