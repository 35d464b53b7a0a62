#include "norvane/relay/trust_store.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace norvane::relay {
namespace {

// Whether `store` holds a certificate equal to `certificate`.
bool holds(X509_STORE* store, X509* certificate) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, certificate) == 0) return true;
  }
  return false;
}

// A static OpenSSL knows no store on Windows: the connector trusts what the
// system's ROOT store holds (under Wine: the host's authorities).
TEST(TrustStoreWindows, EveryRootCertificateReachesOpenSslsStore) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  add_system_trust(context);
  X509_STORE* trusted = SSL_CTX_get_cert_store(context.native_handle());

  HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  int checked = 0;
  for (PCCERT_CONTEXT certificate = ::CertEnumCertificatesInStore(root, nullptr); certificate != nullptr;
       certificate = ::CertEnumCertificatesInStore(root, certificate)) {
    const unsigned char* der = certificate->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> parsed(
        d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded)), &X509_free);
    if (!parsed) continue;
    EXPECT_TRUE(holds(trusted, parsed.get())) << X509_NAME_oneline(X509_get_subject_name(parsed.get()), nullptr, 0);
    ++checked;
  }
  ::CertCloseStore(root, 0);
  EXPECT_GT(checked, 0) << "the ROOT store is empty";
}

}  // namespace
}  // namespace norvane::relay
