#include "core/pkg.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/authenticateflag.h"
#include "core/binaryreader.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/pkcs7.h"
#include "core/str.h"
#include "core/x509.h"
#include "core/x509chain.h"
#include "core/xml.h"

namespace {

using core::ByteReader;
using core::CheckedAdd;

constexpr size_t kHeaderSize = 28;
constexpr uint64_t kMaxToc = uint64_t{16} << 20;
constexpr size_t kMaxLogPath = 1024;
constexpr uint32_t kChecksumSHA1 = 1;

struct Header {
  uint16_t size = 0;
  uint16_t version = 0;
  uint64_t toc_compressed = 0;
  uint64_t toc_uncompressed = 0;
  uint32_t checksum = 0;
};

bool ReadHeader(ByteReader& reader, Header* header) {
  uint8_t b[kHeaderSize];
  if (!reader.Read(0, b, sizeof(b)) || std::memcmp(b, "xar!", 4) != 0) return false;
  header->size = core::LoadBE16(b + 4);
  header->version = core::LoadBE16(b + 6);
  header->toc_compressed = core::LoadBE64(b + 8);
  header->toc_uncompressed = core::LoadBE64(b + 16);
  header->checksum = core::LoadBE32(b + 24);
  return header->size >= kHeaderSize && header->version != 0;
}

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(core::log_level::kError, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
}

// The whole compressed TOC, which must end exactly at its declared length:
// a stream that stops early, runs past that length or leaves input over
// would make the TOC read here differ from the TOC that was signed.
bool Inflate(const std::vector<uint8_t>& in, uint64_t declared, std::string& out) {
  z_stream z{};
  // 15 window bits plus 32: a zlib or a gzip header.
  if (inflateInit2(&z, 47) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  uint8_t extra = 0;
  int status = Z_OK;
  // The output grows with what the stream produces, up to the declared
  // length; one byte of room past it catches a longer stream.
  while (status == Z_OK && z.total_out <= declared) {
    const size_t produced = z.total_out;
    if (produced < declared) {
      if (produced == out.size())
        out.resize(static_cast<size_t>(std::min<uint64_t>(declared, std::max<size_t>(64 * 1024, out.size() * 2))));
      z.next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
      z.avail_out = static_cast<uInt>(out.size() - produced);
    } else {
      z.next_out = &extra;
      z.avail_out = 1;
    }
    status = inflate(&z, Z_SYNC_FLUSH);
  }
  const bool ok = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == declared;
  inflateEnd(&z);
  return ok;
}

// A decimal number of the TOC: digits only.
bool Number(void* dictionary, const char* key, uint64_t* value) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_GetBufferPtrByKey(dictionary, key, &text, &length) || length <= 0) return false;
  const auto [end, error] = std::from_chars(text, text + length, *value, 10);
  return error == std::errc() && end == text + length;
}

std::string_view Text(void* dictionary, const char* path) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_GetBufferPtrByPath(dictionary, path, &text, &length) || !text || length < 0) return {};
  return {text, static_cast<size_t>(length)};
}

// A digest that vouches for bytes: MD5 and CRC do not.
const HashInterface* StrongHash(std::string_view name) {
  const HashInterface* hash = Hash_InterfaceFromName(name);
  if (hash == &kMD5Interface || hash == &kCRCInterface) return nullptr;
  return hash;
}

bool SignerAllowed(void* certificate, core::X509Chain* chain, CertStoreInterface* store) {
  if (Authenticate_Enabled() && !core::internal::X509AllowsCodeSigning(certificate)) return false;
  // The system trust store vouches for servers, not for signers.
  core::internal::CodeSignatureScope scope;
  return X509Chain_VerifyX509(chain, certificate, store);
}

struct Pkcs7Deleter {
  void operator()(void* p) const { PKCS7_Delete(p); }
};

bool VerifySignature(bool cms, const std::vector<uint8_t>& signature, const std::vector<uint8_t>& checksum,
                     core::X509Chain* chain, CertStoreInterface* store) {
  if (chain->Size() == 0) return false;
  if (cms) {
    std::unique_ptr<void, Pkcs7Deleter> pkcs(PKCS7_Create());
    return PKCS7_BuildFromBuffer(pkcs.get(), signature.data(), signature.size()) &&
           PKCS7_Verify(pkcs.get(), store, checksum.data(), checksum.size());
  }
  void* signer = chain->First();
  return SignerAllowed(signer, chain, store) &&
         X509_VerifyDigest(signer, checksum.data(), checksum.size(), signature.data(), signature.size(), 2, false);
}

class FileChecker {
 public:
  FileChecker(ByteReader& reader, uint64_t heap) : reader_(reader), heap_(heap) {}

  // Every "file" entry below container, depth first, in order; stops at the
  // first failure.
  bool Check(void* container, const std::string& prefix) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(container, &item); more;
         more = Dictionary_ItemGetNext(container, item, &item)) {
      const char* key = nullptr;
      void* entry = nullptr;
      if (!Dictionary_ItemGetKeyPtr(container, item, &key) || !core::StringCaseEqualTo{}(key, "file") ||
          Dictionary_ItemGetType(container, item) != core::dictionary_kind::kDictionary ||
          !Dictionary_ItemGetDictionaryHandle(container, item, &entry))
        continue;
      std::string path = prefix;
      const char* name = nullptr;
      if (Dictionary_GetStringPtrByKey(entry, "name", &name)) {
        path += "/";
        path += name;
        if (path.size() > kMaxLogPath) path.resize(kMaxLogPath);
      }
      if (Dictionary_ContainsKey(entry, "data") && !CheckData(entry, path)) return false;
      if (!Check(entry, path)) return false;
    }
    return true;
  }

 private:
  bool CheckData(void* entry, const std::string& path) {
    void* data = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t length = 0;
    // An entry that cannot be checked must not be extracted either.
    if (!Dictionary_GetDictionaryByKey(entry, "data", &data) || !Number(data, "offset", &offset) ||
        !Number(data, "size", &size) || !Number(data, "length", &length) ||
        !Dictionary_ContainsPath(data, "archived-checksum.#text"))
      return false;
    const std::string_view stored = Text(data, "archived-checksum.#text");
    const HashInterface* table = StrongHash(Text(data, "archived-checksum.-style"));
    uint64_t at = 0;
    if (!table || !CheckedAdd(heap_, offset, &at)) return false;
    void* hash = Hash_Create();
    Hash_SetInterface(hash, table);
    const bool read = reader_.Digest(at, length, hash);
    const std::string computed = read ? Hash_GetString(hash) : std::string();
    Hash_Delete(&hash);
    if (!read) return false;
    if (stored.size() != computed.size() || !core::StringCaseEqualTo{}(stored, computed)) {
      LogError("PKG file does not match expected hash [%s] (%.*s != %s)", path.c_str(), static_cast<int>(stored.size()),
               stored.data(), computed.c_str());
      return false;
    }
    return true;
  }

  ByteReader& reader_;
  uint64_t heap_;
};

struct ChainDeleter {
  void operator()(core::X509Chain* chain) const { X509Chain_Delete(&chain); }
};

// The KeyInfo certificates; each entry must be Base64 text of one.
bool BuildChain(void* signatureEntry, core::X509Chain* chain) {
  void* certificates = nullptr;
  void* container = nullptr;
  void* item = nullptr;
  if (!Dictionary_ItemFindByPath(signatureEntry, "KeyInfo.X509Data", &container, &item) ||
      !Dictionary_ItemGetDictionaryHandle(container, item, &certificates))
    return false;
  for (bool more = Dictionary_ItemGetFirst(certificates, &item); more;
       more = Dictionary_ItemGetNext(certificates, item, &item)) {
    const char* text = nullptr;
    if (!Dictionary_ItemGetStringPtr(certificates, item, &text)) return false;
    core::ScopedX509 certificate(X509_Create());
    if (!X509_BuildFromBase64(certificate.get(), text, std::strlen(text))) return false;
    if (!chain->Add(std::move(certificate))) return false;
  }
  return true;
}

bool Verify(CertStoreInterface* store, ByteReader& reader) {
  Header header;
  if (!ReadHeader(reader, &header)) return false;
  const uint64_t limit = uint64_t{1} << 31;
  if (header.toc_compressed == 0 || header.toc_uncompressed == 0 || header.toc_compressed >= limit ||
      header.toc_uncompressed >= limit || header.toc_uncompressed > kMaxToc)
    return false;
  std::vector<uint8_t> compressed;
  std::string xml;
  if (!reader.ReadBytes(header.size, header.toc_compressed, compressed, kMaxToc) ||
      !Inflate(compressed, header.toc_uncompressed, xml))
    return false;
  const uint64_t heap = header.size + header.toc_compressed;

  struct Document {
    Document() : d(Dictionary_Create()) {}
    ~Document() { Dictionary_Release(&d); }
    void* d;
  } document;
  {
    core::XML parser(document.d);
    if (!parser.Load(xml.data(), xml.size())) return false;
  }
  void* toc = nullptr;
  if (!Dictionary_GetDictionaryByPath(document.d, "xar.toc", &toc)) return false;

  void* checksum = nullptr;
  const std::string_view style =
      Dictionary_GetDictionaryByKey(toc, "checksum", &checksum) ? Text(checksum, "-style") : std::string_view();
  // Only SHA-1 is named by the header and carries a signature.
  if (!checksum || header.checksum != kChecksumSHA1 || !core::StringCaseEqualTo{}(style, "SHA1")) {
    LogError("PKG file checksum type mismatch");
    return false;
  }
  const HashInterface* checksumHash = &kSHA1Interface;
  uint64_t checksumOffset = 0;
  uint64_t checksumSize = 0;
  if (!Number(checksum, "offset", &checksumOffset) || !Number(checksum, "size", &checksumSize)) return false;

  void* signature = nullptr;
  const bool cms = Dictionary_GetDictionaryByKey(toc, "x-signature", &signature);
  if (!cms && !Dictionary_GetDictionaryByKey(toc, "signature", &signature)) return false;
  uint64_t signatureOffset = 0;
  uint64_t signatureSize = 0;
  if (!Number(signature, "offset", &signatureOffset) || !Number(signature, "size", &signatureSize)) return false;
  std::unique_ptr<core::X509Chain, ChainDeleter> chain(X509Chain_Create());
  if (!BuildChain(signature, chain.get())) return false;

  std::vector<uint8_t> stored;
  uint64_t at = 0;
  if (checksumSize != checksumHash->kDigestSize || !CheckedAdd(heap, checksumOffset, &at) ||
      !reader.ReadBytes(at, checksumSize, stored))
    return false;
  uint8_t digest[HASH_MAXSIZE];
  if (!Hash_QuickDigest(checksumHash, compressed.data(), compressed.size(), digest, sizeof(digest)) ||
      std::memcmp(digest, stored.data(), stored.size()) != 0) {
    LogError("PKG file checksum verification failed");
    return false;
  }

  std::vector<uint8_t> signatureBytes;
  if (!CheckedAdd(heap, signatureOffset, &at) || !reader.ReadBytes(at, signatureSize, signatureBytes) ||
      signatureBytes.empty())
    return false;
  if (!VerifySignature(cms, signatureBytes, stored, chain.get(), store)) return false;

  return FileChecker(reader, heap).Check(toc, ".");
}

}  // namespace

bool PKGFile_IsValid(const char* path) {
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  Header header;
  return ReadHeader(reader, &header);
}

bool PKGFile_Verify(CertStoreInterface* store, const char* path) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  return file.ok() && core::internal::PKGVerifyStream(store, file.stream());
}

bool core::internal::PKGVerifyStream(CertStoreInterface* store, Stream* stream) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  ByteReader reader(stream);
  return Verify(store, reader);
}
