#pragma once
// Mach-O executables, thin or universal (one thin slice per architecture),
// and their embedded code signatures: a super blob holding a code directory
// (with an alternate one), whose page hashes cover the file up to its code
// limit, and a CMS signature over the code directory, whose signer a
// certificate store must trust. Special slots (Info.plist, resources,
// entitlements) are not checked.
//
// A universal file is only as good as its weakest slice: every slice must
// carry a signature that verifies, because the fat header itself is signed
// by none of them. Every size and offset read is checked against the file
// first; the page size is at most 64 KiB.

#include <cstdint>

#include "core/stream.h"

struct CertStoreInterface;

// Not a directory, opens (one attempt), and has a thin header or a fat one
// whose first slice is thin.
bool MachOFile_IsValid(const char* path);
// The first slice's CMS signature can be located and is not empty.
bool MachOFile_HasCertificate(const char* path);
bool MachOFile_Verify(CertStoreInterface* store, const char* path);
// The stream's current position is the file start. Logs the page that
// fails ("MachO verification failed, code page hash does not match %d").
bool MachOFile_VerifyData(CertStoreInterface* store, Stream* stream);

namespace core::internal {
// The page check alone: every slice has a code directory whose page hashes
// match. Linker-signed (ad hoc) files carry no CMS but pass this.
bool MachOCheckCodePages(Stream* stream);
}  // namespace core::internal
