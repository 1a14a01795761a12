#pragma once
// PE executables (PE32 and PE32+): recognising one, its Authenticode
// signature (the PE image hash, checked against the indirect-data digest of
// a PKCS #7 message in the certificate table, whose signer a certificate
// store must trust), the product information of its version resource, the
// certificate table (which also carries the embedded data store) and the
// end of the image's raw data (after which a skin package may be appended).
//
// The image hash leaves out the checksum, the certificate-table directory
// entry and the certificate table itself, which are therefore unsigned by
// design. The signature is the DER element that starts the table's first
// entry; what follows it there (padding, an embedded data store) is ignored. Every size and offset read is checked against the file first;
// nothing logs.

#include <cstddef>
#include <cstdint>

#include "core/stream.h"

struct CertStoreInterface;
struct HashInterface;

// Not a directory, and has PE32 or PE32+ headers.
bool PEFile_IsValid(const char* path);
// The same from the stream's current position.
bool PEFile_IsValidStream(Stream* stream);
// The optional header's entry point, plus the image base unless relative.
bool PEFile_GetEntryPoint(const char* path, bool relative, uint64_t* address);
// The first certificate-table entry exists and is longer than 10 bytes.
bool PEFile_HasCertificate(const char* path);
bool PEFile_Verify(CertStoreInterface* store, const char* path);
// The stream is positioned at the file start.
bool PEFile_VerifyData(CertStoreInterface* store, Stream* stream);
// The strings of the version resource ("CompanyName", "FileVersion", ...),
// with "FileVersion" and "ProductVersion" taken from the fixed file
// information when the strings lack them; true when version information
// was found.
bool PEFile_GetInfoDictionary(const char* path, void* dictionary);
// The certificate table's file offset and size; false with both 0 when it
// is empty, lies outside the file or the file is no PE.
bool PEFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size);
// Where the raw data of the section with the greatest file pointer ends;
// false when there is no section with raw data.
bool PEFile_GetImageSize(Stream* stream, uint64_t* size);

namespace core::internal {
// The Authenticode image digest of the file at the stream's position.
bool PEImageDigest(Stream* stream, const HashInterface* hashInterface, uint8_t* digest, size_t size);
}  // namespace core::internal
