#pragma once
// The JWK-set certificate store: a JSON Web Key set (as a workflow downloads
// it) whose signing keys ("use" "sig") are the trusted keys. A JWS header
// that names a member by "kid", "x5t", "x5t#S256" or the thumbprint of its
// first "x5c" certificate gets that member's public key (RSA "n"/"e", or EC
// "x"/"y" on the curve its "alg" names). A certificate is trusted when a
// member for the RS algorithm of its signature digest lists its thumbprint.
//
// The set may be replaced while other threads query the store.

#include <cstdint>

struct CertStoreInterface;

constexpr uint32_t kCertStoreJWKSClassId = 0xd573d6e0;

// An empty store with one reference.
void* CertStoreJWKS_Create();
// Copies the set (the caller keeps its dictionary); true.
bool CertStoreJWKS_SetJWKSHandle(void* store, void* dictionary);
// The store's interface with a reference added to the store.
CertStoreInterface* CertStoreJWKS_GetInterfaceHandle(void* store);
int32_t CertStoreJWKS_Release(void** store);
