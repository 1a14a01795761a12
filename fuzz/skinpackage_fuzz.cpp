// Skin packages from outside: every input is searched for a skin store
// container as a file would be (PE, ELF or any other file, through a path to
// the input held in memory), and is attached as a deciphered archive itself,
// whose entries are then read whole, raw and plain, and after forward seeks.
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skin/skinfile.h"
#include "skin/skinstore.h"

namespace {

std::string MemoryFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("skinpackage", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return {};
  return "/proc/self/fd/" + std::to_string(fd);
}

// The entry names of the archive, as libzip lists them.
std::vector<std::string> Names(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive && source) zip_source_free(source);
  zip_error_fini(&error);
  if (!archive) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && i < 16; ++i)
    if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  zip_discard(archive);
  return names;
}

void ReadEntry(const std::string& name, bool raw, int32_t buffer, int64_t seek) {
  void* file = SkinFile_Create();
  SkinFile_SetReadRaw(file, raw);
  if (SkinFile_Open(file, name.c_str())) {
    if (seek > 0) SkinFile_Seek(file, seek, 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(buffer));
    int32_t count = 0;
    // Bounded: a hostile entry may claim a huge inflated size.
    for (int i = 0; i < 4096 && SkinFile_Read(file, bytes.data(), buffer, &count); ++i) {
    }
  }
  SkinFile_Delete(&file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = MemoryFile(data, size);
  if (!path.empty()) skin::SkinStore::Get(path.c_str());
  skin::internal::SkinStoreFromRegion(data, size);

  if (skin::internal::SkinFile_AttachArchive(std::vector<uint8_t>(data, data + size))) {
    for (const std::string& name : Names(data, size)) {
      ReadEntry(name, false, 4096, 0);
      ReadEntry(name, true, 7, 0);
      ReadEntry(name, false, 512, 100);
    }
  }
  SkinFile_Remove();
  return 0;
}
