#pragma once
// The system's trust store: whether it trusts one certificate (for the
// platform certificate store of the trust service), and the store itself
// for OpenSSL's own check of TLS servers.
//
// The system store is OpenSSL's default (SSL_CERT_FILE and SSL_CERT_DIR
// honoured), loaded again when those locations change. A single certificate
// is judged for signed content, not for a TLS server: its chain must end in
// a root of the store, with CA and key-usage bits, path lengths and
// signatures of security level 2 checked, but not its validity dates
// (signatures outlive their certificates) nor a purpose. A certificate
// authority may be the leaf. Evaluations run one at a time.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

// der: one DER-encoded certificate, all of it. *distrusted is set when the
// store rejects the chain explicitly (a trust anchor marked as rejected).
bool Platform_AuthenticateCertificate(const uint8_t* der, size_t length, bool allowNetwork, bool* distrusted);

// The system store with a reference for the caller (X509_STORE_free), or
// null when it cannot be loaded. Shared: callers only read it.
X509_STORE* Platform_TrustStore();
