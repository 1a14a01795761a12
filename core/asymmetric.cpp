/*
 * Wraps one public key behind a handle and sends each key operation to the functions of the
 * algorithm's table. A handle starts without a table; CryptAsymmetric_ResetInterface installs one
 * and creates the instance that the later calls work on. CryptAsymmetric_SetPublicKeyFromASN1 does
 * the whole setup from a decoded key element: it picks the table by OID, sets the curve for ECDSA,
 * then loads the key bytes. Operations reached before a table is chosen stop at the check in
 * Table.
 */
#include "core/asymmetric.h"

#include <cstdarg>
#include <string>

#include "core/asn1.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/ecc.h"
#include "core/memory.h"
#include "core/rsa.h"

// The entries are positional and must follow the struct's field order. Neighbours such as
// SetPrivateKey and SetPublicKey, or PublicKeyEncrypt and Sign, share a signature, so swapping
// them would still compile.
const CryptAsymmetricInterfaceStruct kRSAInterface = {
    "RSA",         RSA_Create,         RSA_Delete,           RSA_InitParams,
    RSA_HasPrivateKey, RSA_SetPrivateKey, RSA_SetPublicKey, RSA_SetPublicKeyPair,
    RSA_PublicKeyEncrypt, RSA_Sign,     RSA_Verify,           RSA_Reset,
};

// The address of this table also serves as the mark of an ECDSA key: CryptAsymmetric_GetCurve
// compares against it, so a copy of the table would not be recognised.
const CryptAsymmetricInterfaceStruct kECDSAInterface = {
    "ECDSA",           ECDSA_Create,         ECDSA_Delete,           ECDSA_InitParams,
    ECDSA_HasPrivateKey, ECDSA_SetPrivateKey, ECDSA_SetPublicKey, ECDSA_SetPublicKeyPair,
    ECDSA_PublicKeyEncrypt, ECDSA_Sign,     ECDSA_Verify,           ECDSA_Reset,
};

namespace {

constexpr const char* kEcPublicKey = "1.2.840.10045.2.1";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

// The instance belongs to the handle and is meaningful only to the table that created it, so the
// two fields must change together.
struct CryptAsymmetric {
  ClassStruct header;
  ClassPrintStruct log;
  void* instance;
  const CryptAsymmetricInterfaceStruct* table;
};

CryptAsymmetric* Check(void* handle) {
  core::CheckHandle(handle, kCryptAsymmetricClassId);
  return static_cast<CryptAsymmetric*>(handle);
}

// Every operation but the reference and log functions needs a table.
const CryptAsymmetricInterfaceStruct& Table(CryptAsymmetric* self) {
  core::CheckPointer(self->table);
  return *self->table;
}

// The destructor callback given to the header in CryptAsymmetric_Create. The instance goes first,
// because the table pointer needed to delete it lives in the handle's own memory.
bool CryptAsymmetric_DeleteInt(void** handleVariable) {
  CryptAsymmetric* self = Check(*handleVariable);
  // Both are null when the handle is released before an algorithm was chosen.
  if (self->table && self->instance) self->table->Delete(&self->instance);
  core::DeleteHandle(self);
  *handleVariable = nullptr;
  return true;
}

}  // namespace

void* CryptAsymmetric_Create() {
  auto* self = core::NewHandle<CryptAsymmetric>();
  self->header.Init(kCryptAsymmetricClassId, CryptAsymmetric_DeleteInt);
  self->log.instance_id = self->header.instance_id;
  self->log.class_name = "CryptAsymmetric";
  self->log.sub_name = nullptr;
  self->log.verbose_level = -1;
  // The default printer ignores its context; the user pointer matters once
  // CryptAsymmetric_SetLogCallback replaces both.
  self->log.user = self;
  self->log.print = CryptAsymmetric_LogInternal;
  return self;
}

void* CryptAsymmetric_AddRef(void* handle) { return Class_AddRef(Check(handle)); }

int32_t CryptAsymmetric_Release(void** handle) {
  core::CheckPointer(handle);
  Check(*handle);
  return Class_Release(handle);
}

// Switches the handle to another algorithm and drops any key it held, even when the same table is
// given again. The table is kept by pointer, so it must outlive the handle. InitParams and
// SetPublicKeyPair are not required here, which is why their wrappers check them before calling.
bool CryptAsymmetric_ResetInterface(void* handle, const CryptAsymmetricInterfaceStruct* table) {
  CryptAsymmetric* self = Check(handle);
  core::CheckPointer(table);
  core::CheckPointer(table->name);
  core::CheckPointer(reinterpret_cast<const void*>(table->Create));
  core::CheckPointer(reinterpret_cast<const void*>(table->Delete));
  core::CheckPointer(reinterpret_cast<const void*>(table->HasPrivateKey));
  core::CheckPointer(reinterpret_cast<const void*>(table->SetPrivateKey));
  core::CheckPointer(reinterpret_cast<const void*>(table->SetPublicKey));
  core::CheckPointer(reinterpret_cast<const void*>(table->PublicKeyEncrypt));
  core::CheckPointer(reinterpret_cast<const void*>(table->Verify));
  // The old instance must be deleted through the old table, before the new one is stored.
  if (self->table && self->instance) self->table->Delete(&self->instance);
  self->instance = nullptr;
  self->table = table;
  self->instance = table->Create();
  return true;
}

const CryptAsymmetricInterfaceStruct* CryptAsymmetric_GetInterface(void* handle) { return Check(handle)->table; }

const EC* CryptAsymmetric_GetCurve(void* handle) {
  CryptAsymmetric* self = Check(handle);
  // ECDSA_GetCurve may only see an instance made by ECDSA_Create, so the table is tested before
  // the call.
  if (self->table != &kECDSAInterface || !self->instance) return nullptr;
  return ECDSA_GetCurve(self->instance);
}

bool CryptAsymmetric_InitParams(void* handle, const char* text) {
  CryptAsymmetric* self = Check(handle);
  const auto& table = Table(self);
  core::CheckPointer(reinterpret_cast<const void*>(table.InitParams));
  return table.InitParams(self->instance, text);
}

bool CryptAsymmetric_SetPublicKey(void* handle, const uint8_t* bytes, size_t length) {
  CryptAsymmetric* self = Check(handle);
  return Table(self).SetPublicKey(self->instance, bytes, length);
}

bool CryptAsymmetric_SetPublicKeyPair(void* handle, const void* first, const void* second) {
  CryptAsymmetric* self = Check(handle);
  const auto& table = Table(self);
  core::CheckPointer(reinterpret_cast<const void*>(table.SetPublicKeyPair));
  return table.SetPublicKeyPair(self->instance, first, second);
}

bool CryptAsymmetric_Verify(void* handle, const uint8_t* digest, size_t digestLength, const uint8_t* signature,
                            size_t signatureLength, int form) {
  CryptAsymmetric* self = Check(handle);
  return Table(self).Verify(self->instance, digest, digestLength, signature, signatureLength, form);
}

// Child 0 of the node holds the algorithm OID and its parameters, child 1 the key as a BIT STRING.
// A false return for an unknown OID leaves the handle's earlier key in place; a later failure does
// not, since the interface has been reset by then.
bool CryptAsymmetric_SetPublicKeyFromASN1(void* handle, ASN1* node) {
  Check(handle);
  ASN1* algorithm = ASN1_GetElement(node, 0);
  const std::string oid = ASN1_ParseOid(ASN1_GetElement(algorithm, 0));
  if (oid.empty()) return false;
  const CryptAsymmetricInterfaceStruct* table = nullptr;
  if (oid == kEcPublicKey) {
    table = &kECDSAInterface;
  } else if (oid == kRsaEncryption) {
    table = &kRSAInterface;
  } else {
    Log_PrintInt(core::log_level::kError, __FILE__, __LINE__, 0, "Unsupported asymmetric cryptographic algorithm %s",
                 oid.c_str());
    CryptAsymmetric_VerboseLog(handle, 0, "Unsupported public key algorithm %s", oid.c_str());
    return false;
  }
  CryptAsymmetric_ResetInterface(handle, table);
  // An EC point has no meaning without its curve, so the curve OID is applied before the key
  // bytes. RSA parameters are not looked at.
  if (table == &kECDSAInterface) {
    const std::string curve = ASN1_ParseOid(ASN1_GetElement(algorithm, 1));
    if (curve.empty() || !CryptAsymmetric_InitParams(handle, curve.c_str())) return false;
  }
  ASN1* bits = ASN1_GetElement(node, 1);
  // At least one byte is needed for the unused-bits count read below, and it keeps the length
  // minus one from going negative.
  if (ASN1_GetType(bits) != asn1_type::kBitString || ASN1_GetValueSize(bits) < 1) return false;
  const uint8_t* content = ASN1_GetValuePtr(bits);
  if (content[0] != 0) {
    CryptAsymmetric_VerboseLog(handle, 0, "Unsupported BIT STRING unused bits count (%d)", content[0]);
    return false;
  }
  // Skips the count byte: a value of 66 bytes, 0 followed by an uncompressed 65-byte P-256 point,
  // passes on 65 bytes.
  return CryptAsymmetric_SetPublicKey(handle, content + 1, static_cast<size_t>(ASN1_GetValueSize(bits) - 1));
}

bool CryptAsymmetric_SetLogCallback(void* handle, void* context, LogPrintFunction callback) {
  CryptAsymmetric* self = Check(handle);
  self->log.user = context;
  self->log.print = callback;
  return true;
}

bool CryptAsymmetric_VerboseLog(void* handle, int level, const char* format, ...) {
  CryptAsymmetric* self = Check(handle);
  // The level only decides whether the message is printed; returning here comes before va_start,
  // so no va_end is owed.
  if (!ClassPrint_IsVerboseLevel(&self->log, level)) return false;
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(&self->log, 0, format, args);
  va_end(args);
  return ok;
}

bool CryptAsymmetric_LogInternal(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return ok;
}
