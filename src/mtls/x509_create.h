// Internal to the mtls module: creation of a self-signed X.509 certificate from a template.
#pragma once

#include "base/error.h"
#include "mtls/certificate.h"
#include "mtls/ossl.h"

namespace kyrix::mtls {

// Creates the certificate described by t for subjectKey (its public part is used), issued by
// itself and signed with signer.
Result<ossl::X509Ptr> CreateCertificate(const CertificateTemplate& t, EVP_PKEY* subjectKey,
                                        EVP_PKEY* signer);

// The certificate as a PEM "CERTIFICATE" block.
Result<std::string> CertificatePEMOf(X509* x);

}  // namespace kyrix::mtls
