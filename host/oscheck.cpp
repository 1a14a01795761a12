#include "host/oscheck.h"

#include <sys/utsname.h>

#include "core/str.h"

namespace host {
namespace {

// The oldest kernel still maintained when the Linux port was made.
constexpr int kMinMajor = 5;
constexpr int kMinMinor = 10;

}  // namespace

bool IsOsVersionSupported(const char* release) {
  int major = 0, minor = 0, patch = 0, revision = 0;
  if (!release || !String_DecodeVersion(release, &major, &minor, &patch, &revision)) return true;
  return major > kMinMajor || (major == kMinMajor && minor >= kMinMinor);
}

bool CheckOsMinVersion() {
  utsname names{};
  if (uname(&names) != 0) return true;
  return IsOsVersionSupported(names.release);
}

}  // namespace host
