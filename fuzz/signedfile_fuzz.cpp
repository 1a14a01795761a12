// Executables, packages and disk images from outside: every input goes
// through the five readers (ELF, Mach-O, installer package, disk image, PE),
// each of which must refuse what is not its format. Signatures are checked
// against a store that trusts nothing; the version resource, the ELF
// information and the data store are read through a path to the input held
// in memory. The input is also searched as a data-store area itself, so
// that block headers are reached without a carrier around them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/certstore.h"
#include "core/datastore.h"
#include "core/dictionary.h"
#include "core/dmg.h"
#include "core/elf.h"
#include "core/hash.h"
#include "core/macho.h"
#include "core/pe.h"
#include "core/pkg.h"
#include "core/streamview.h"

namespace {

// Runs check over the input from its start.
template <typename F>
void Each(Stream* stream, F check) {
  Stream_Seek(stream, 0, SEEK_SET);
  check(stream);
}

// The input as a file name: a memory file of this process.
std::string MemoryFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("signedfile", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return {};
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  void* view = StreamView_Create();
  StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
  Stream* stream = StreamView_GetStreamHandle(view);
  void* null = CertStoreNull_Create();
  CertStoreInterface* store = CertStoreNull_GetInterfaceHandle(null);
  uint64_t offset = 0;
  uint32_t length = 0;

  Each(stream, ELFFile_IsValidStream);
  Each(stream, [&](Stream* s) { ELFFile_GetDataStoreOffset(s, &offset, &length); });
  Each(stream, [&](Stream* s) { ELFFile_GetSkinStoreOffset(s, &offset, &length); });
  Each(stream, core::internal::MachOCheckCodePages);
  Each(stream, [&](Stream* s) { MachOFile_VerifyData(store, s); });
  Each(stream, [&](Stream* s) { core::internal::PKGVerifyStream(store, s); });
  Each(stream, DMGFile_IsValidStream);
  Each(stream, [&](Stream* s) { DMGFile_GetDataStoreOffset(s, &offset, &length); });
  Each(stream, PEFile_IsValidStream);
  Each(stream, [&](Stream* s) { PEFile_GetDataStoreOffset(s, &offset, &length); });
  Each(stream, [&](Stream* s) {
    uint64_t end = 0;
    PEFile_GetImageSize(s, &end);
  });
  Each(stream, [&](Stream* s) { PEFile_VerifyData(store, s); });
  Each(stream, [&](Stream* s) {
    uint8_t digest[HASH_MAXSIZE];
    core::internal::PEImageDigest(s, &kSHA256Interface, digest, sizeof(digest));
  });

  const std::string path = MemoryFile(data, size);
  if (!path.empty()) {
    void* info = Dictionary_Create();
    PEFile_GetInfoDictionary(path.c_str(), info);
    ELFFile_GetInfoDictionary(path.c_str(), info);
    Dictionary_Release(&info);
    core::DataStore::Get(path.c_str());
  }
  core::internal::DataStoreFromArea(data, size);

  CertStoreInterface_Release(&store);
  CertStoreNull_Release(&null);
  StreamView_Delete(&view);
  return 0;
}
