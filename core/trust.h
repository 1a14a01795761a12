#pragma once
// Whether the system's trust store trusts one certificate (for the platform
// certificate store of the trust service).
//
// The system store is OpenSSL's default (SSL_CERT_FILE and SSL_CERT_DIR
// honoured). Validity dates are not checked, a certificate authority may be
// the leaf, and a certificate of the store anchors the chain wherever it is
// in it. Evaluations run one at a time.

#include <cstddef>
#include <cstdint>

// der: one DER-encoded certificate, all of it. *distrusted is set when the
// store rejects the chain explicitly (a trust anchor marked as rejected).
bool Platform_AuthenticateCertificate(const uint8_t* der, size_t length, bool allowNetwork, bool* distrusted);
