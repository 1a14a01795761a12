#pragma once
// Flat installer packages (xar archives): a big-endian header, a
// zlib-compressed XML table of contents (TOC) and a heap. The TOC's checksum
// (SHA-1 of the compressed TOC, stored in the heap) is signed, either as a
// CMS message ("x-signature") or as a raw RSA signature ("signature") whose
// certificates the TOC lists; the TOC in turn names every file's archived
// checksum. A package verifies when the TOC, its signature and its signer,
// trusted by a certificate store, and every file's bytes all hold.
//
// The TOC must inflate completely to exactly its declared length, numbers
// are decimal, every file entry with data names all of its data fields,
// and MD5 checksums are refused. Every size and offset read is checked
// against the file first; the TOC is at most 16 MiB.

#include "core/stream.h"

struct CertStoreInterface;

// Not a directory, and the first 28 bytes are a xar header.
bool PKGFile_IsValid(const char* path);
// Logs (ERROR) "PKG file checksum type mismatch", "PKG file checksum
// verification failed" or "PKG file does not match expected hash [%s] (%s
// != %s)" with the file's path in the archive.
bool PKGFile_Verify(CertStoreInterface* store, const char* path);

namespace core::internal {
// The same check on a stream positioned at the package's start.
bool PKGVerifyStream(CertStoreInterface* store, Stream* stream);
}  // namespace core::internal
