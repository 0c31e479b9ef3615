// Owning handles of OpenSSL objects.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace platform::security {

// Owning handles for the OpenSSL objects that cross this library's boundary.
// Each frees its object with the matching OpenSSL free function.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* object) const { Free(object); }
};

using X509Handle = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509StoreHandle = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxHandle =
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CmsHandle =
    std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Pkcs7Handle = std::unique_ptr<PKCS7, OpenSslDeleter<PKCS7, PKCS7_free>>;
using TstInfoHandle = std::unique_ptr<TS_TST_INFO, OpenSslDeleter<TS_TST_INFO, TS_TST_INFO_free>>;
using TsVerifyCtxHandle =
    std::unique_ptr<TS_VERIFY_CTX, OpenSslDeleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using BioHandle = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using EvpMdHandle = std::unique_ptr<EVP_MD, OpenSslDeleter<EVP_MD, EVP_MD_free>>;
using EvpMdCtxHandle = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// A certificate shared between the signing information of a slice and its
// callers; it stays alive as long as any holder keeps it.
using SharedCertificate = std::shared_ptr<X509>;

// Takes a new reference on `certificate` (X509_up_ref) and wraps it.
SharedCertificate shareCertificate(X509* certificate);

}  // namespace platform::security
