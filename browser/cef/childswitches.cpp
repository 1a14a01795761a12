/*
 * Carries a list of arguments from the browser process to its children and gives each child a
 * number. The browser process creates a LaunchCounter and publishes the encoded list and the
 * counter's name through ChildEnvironment; a child calls ReadChildArguments, which decodes the
 * list, maps the same counter and takes the next number from it. The counter is one 32-bit word in
 * shared memory, touched by atomic operations because children may start at the same time.
 */
#include "browser/cef/childswitches.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strw.h"

namespace browser::cef::childswitches {
namespace {

constexpr size_t kCounterSize = sizeof(uint32_t);

// MAP_SHARED makes an increment visible to the other processes. The mapping stays valid after fd
// is closed, which both callers rely on.
uint32_t* Map(int fd) {
  void* p = mmap(nullptr, kCounterSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint32_t*>(p);
}

// A shared-memory name is "/" and one component; anything else is a path.
bool IsShmName(std::string_view name) {
  // "/kl-engine-12-ab" is a shared-memory name, while "/home/child-launches" has a second slash
  // and is opened as a file.
  return name.size() > 1 && name.size() < 250 && name[0] == '/' && name.find('/', 1) == std::string_view::npos;
}

// The counter another process of this user left; nobody else may have
// been able to write it.
int OpenCounter(const std::string& name) {
  const int fd = IsShmName(name) ? shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0)
                                 : open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  // The size check matters because touching a mapping of a file that is too short, such as an
  // empty one, would raise SIGBUS.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
      st.st_size < static_cast<off_t>(kCounterSize)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string Encode(const std::vector<std::string>& arguments) {
  std::string out = "[";
  for (const auto& argument : arguments) {
    // More than the opening bracket means that an argument precedes this one: two arguments give
    // ["--a","--b=1"].
    if (out.size() > 1) out += ',';
    out += '"';
    core::JsonEscapeAppend(out, argument);
    out += '"';
  }
  out += ']';
  return out;
}

std::optional<std::vector<std::string>> Decode(std::string_view text) {
  void* document = Dictionary_Create();
  std::optional<std::vector<std::string>> out;
  void* first = nullptr;
  // The array is expected as the document's single item, of list kind.
  if (core::JSON(document).Load(text) && Dictionary_ItemGetCount(document) == 1 &&
      Dictionary_ItemGetFirst(document, &first) &&
      Dictionary_ItemGetType(document, first) == core::dictionary_kind::kList) {
    // Set before the items are read, so that an empty array gives an empty list rather than none.
    // One item that is not a string voids the whole result.
    out.emplace();
    void* list = nullptr;
    void* item = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(document, first, &list) && list) {
      for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
        const auto& value = Dictionary_ItemGetString(list, item);
        if (Dictionary_ItemGetType(list, item) != core::dictionary_kind::kString || !value) {
          out.reset();
          break;
        }
        out->push_back(*value);
      }
    }
  }
  Dictionary_Release(&document);
  return out;
}

LaunchCounter::LaunchCounter() {
  uint8_t random[8] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return;
  char name[64];
  int n = std::snprintf(name, sizeof name, "/kl-engine-%d-", static_cast<int>(getpid()));
  for (uint8_t b : random) n += std::snprintf(name + n, sizeof name - static_cast<size_t>(n), "%02x", b);
  // O_EXCL refuses an object that already exists, so the counter is never shared with an earlier
  // one. ftruncate then fills the new object with zeros, which is the starting value.
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    core::LogError("Unable to create the engine's child counter (%d)", errno);
    return;
  }
  if (ftruncate(fd, kCounterSize) == 0) counter_ = Map(fd);
  close(fd);
  if (!counter_) {
    shm_unlink(name);
    core::LogError("Unable to create the engine's child counter (%d)", errno);
    return;
  }
  // Set last: valid() tests the name, so it is true only once the mapping exists.
  name_ = name;
}

LaunchCounter::~LaunchCounter() {
  if (counter_) munmap(counter_, kCounterSize);
  // This removes the name only; a child that has the counter mapped can still finish its
  // increment.
  if (!name_.empty()) shm_unlink(name_.c_str());
}

uint32_t LaunchCounter::value() const {
  return counter_ ? std::atomic_ref<uint32_t>(*counter_).load() : 0;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& arguments, const LaunchCounter& counter) {
  std::vector<std::string> env{std::string(kSwitchesVariable) + "=" + Encode(arguments)};
  if (counter.valid()) env.push_back(std::string(kCounterVariable) + "=" + counter.name());
  return env;
}

std::string CompleteLogId(std::string_view stemArgument, uint32_t number, std::string_view kind) {
  char digits[16];
  // Number 3 with kind "gpu-process" turns "--debugfileid=x" into
  // "--debugfileid=x.03.gpu-process"; number 123 keeps its three digits.
  std::snprintf(digits, sizeof digits, "%02u", number);
  std::string out(stemArgument);
  out += '.';
  out += digits;
  if (!kind.empty()) {
    out += '.';
    out += kind;
  }
  return out;
}

std::optional<std::vector<std::string>> ReadChildArguments(std::string_view kind, GetEnv getenv) {
  if (!getenv) getenv = [](const char* name) -> const char* { return std::getenv(name); };
  const char* switches = getenv(kSwitchesVariable);
  const char* counterName = getenv(kCounterVariable);
  if (!switches || !counterName) return std::nullopt;
  // Decoded before the counter is touched, so a malformed list uses up no launch number.
  auto arguments = Decode(switches);
  if (!arguments) return std::nullopt;
  const int fd = OpenCounter(counterName);
  if (fd < 0) return std::nullopt;
  uint32_t* counter = Map(fd);
  close(fd);
  if (!counter) return std::nullopt;
  // fetch_add answers the value before the increment, so the first child gets 0 and the counter
  // ends up holding the number of launches.
  const uint32_t number = std::atomic_ref<uint32_t>(*counter).fetch_add(1);
  munmap(counter, kCounterSize);
  for (auto& argument : *arguments)
    if (argument.starts_with(kLogIdPrefix)) argument = CompleteLogId(argument, number, kind);
  return arguments;
}

}  // namespace browser::cef::childswitches
