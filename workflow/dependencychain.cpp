/*
 * Stores pairs of id and dependency in one dictionary and answers questions about them by scanning
 * the full list. DependencyChain_Add guards the content: it refuses a pair that is already there
 * or would close a cycle, and stores the others in their original case. DependencyChain_Walk
 * follows the pairs depth-first in either direction. Both work on the copied list from Entries and
 * compare ids through Lower.
 */
#include "workflow/dependencychain.h"

#include <set>
#include <string_view>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"

struct DependencyChain {
  // The header comes first, so the chain's address is also the address of its header.
  ClassStruct header;
  void* lookup;  // id -> dependency id, duplicate keys allowed
};

namespace {

bool DeleteChain(void** handle) {
  auto* chain = static_cast<DependencyChain*>(*handle);
  Dictionary_Release(&chain->lookup);
  delete chain;
  *handle = nullptr;
  return true;
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Entry {
  std::string id;
  std::string dependency;
};

// Returns copies, so a walk callback may change the chain without disturbing the loop that called
// it.
std::vector<Entry> Entries(DependencyChain* chain) {
  std::vector<Entry> out;
  Dictionary_EnumerateKeyString(chain->lookup, &out, [](void* user, const char* key, const char* value) {
    static_cast<std::vector<Entry>*>(user)->push_back({key ? key : "", value ? value : ""});
    return true;
  });
  return out;
}

// Whether to is reachable from from towards dependencies (without case).
bool Reaches(const std::vector<Entry>& entries, const std::string& from, const std::string& to) {
  // Both ids must arrive in lower case. Equal ids match at once, which is how Add refuses an id
  // that depends on itself.
  std::set<std::string> visited;
  std::vector<std::string> pending{from};
  while (!pending.empty()) {
    std::string at = pending.back();
    pending.pop_back();
    if (at == to) return true;
    if (!visited.insert(at).second) continue;
    for (const auto& e : entries)
      if (Lower(e.id) == at) pending.push_back(Lower(e.dependency));
  }
  return false;
}

int Walk(DependencyChain* chain, const std::string& from, int direction, int order, void* user,
         DependencyChainWalkFunction function, std::set<std::string>& visited) {
  // With a to b, a to c, b to d and c to d, order 1 from a calls b, d, c, d and order 2 calls d,
  // b, d, c. The counts of the inner walks are dropped, so the answer is at most 2.
  int count = 0;
  const std::string key = Lower(from);
  // Only the ids on the current path count: a diamond is walked in full.
  if (!visited.insert(key).second) return 0;
  for (const auto& e : Entries(chain)) {
    // Any direction other than kDependencyWalkDependants walks towards dependencies.
    const bool towardsDependants = direction == kDependencyWalkDependants;
    if (Lower(towardsDependants ? e.dependency : e.id) != key) continue;
    const std::string& next = towardsDependants ? e.id : e.dependency;
    if (order == 1) {
      if (function(user, next.c_str())) ++count;
      Walk(chain, next, direction, order, user, function, visited);
    } else if (order == 2) {
      Walk(chain, next, direction, order, user, function, visited);
      if (function(user, next.c_str())) ++count;
    } else {
      Walk(chain, next, direction, order, user, function, visited);
    }
  }
  // Leaving the path frees the id, so another branch can walk through it again.
  visited.erase(key);
  return count;
}

}  // namespace

DependencyChain* DependencyChain_Create() {
  auto* chain = new DependencyChain{};
  chain->header.Init(kDependencyChainClassId, DeleteChain);
  chain->lookup = Dictionary_Create();
  // Without duplicate keys an id could not have several dependencies.
  Dictionary_SetAllowDuplicates(chain->lookup, true);
  return chain;
}

bool DependencyChain_Delete(DependencyChain** chain) {
  core::CheckPointer(chain);
  if (!*chain) return true;
  core::CheckHandle(*chain, kDependencyChainClassId);
  void* handle = *chain;
  Class_Release(&handle);
  *chain = nullptr;
  return true;
}

bool DependencyChain_Add(DependencyChain* chain, const char* id, const char* dependency) {
  core::CheckHandle(chain, kDependencyChainClassId);
  core::CheckPointer(id);
  core::CheckPointer(dependency);
  // One copy serves both tests. With a to b and b to c stored, adding c to a is refused, since c
  // is reachable from a.
  const auto entries = Entries(chain);
  for (const auto& e : entries) {
    if (Lower(e.id) == Lower(id) && Lower(e.dependency) == Lower(dependency)) {
      Log_PrintInt(core::log_level::kWarning, __FILE__, __LINE__, 0, "DependencyChain - Duplicate - %s -> %s", id,
                   dependency);
      return false;
    }
  }
  // The pair closes a cycle when the id is already reachable from its dependency.
  if (Reaches(entries, Lower(dependency), Lower(id))) {
    Log_PrintInt(core::log_level::kWarning, __FILE__, __LINE__, 0, "DependencyChain - Cycle - %s -> %s", id,
                 dependency);
    return false;
  }
  Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "DependencyChain - Added - %s -> %s", id, dependency);
  Dictionary_AddString(chain->lookup, id, dependency, nullptr);
  return true;
}

int DependencyChain_Walk(DependencyChain* chain, const char* from, int direction, int order, void* user,
                         DependencyChainWalkFunction function) {
  core::CheckHandle(chain, kDependencyChainClassId);
  core::CheckPointer(from);
  core::CheckPointer(reinterpret_cast<const void*>(function));
  std::set<std::string> visited;
  return Walk(chain, from, direction, order, user, function, visited);
}

bool DependencyChain_GetDependency(DependencyChain* chain, const char* id, std::string* dependency) {
  core::CheckHandle(chain, kDependencyChainClassId);
  core::CheckPointer(id);
  core::CheckPointer(dependency);
  for (const auto& e : Entries(chain)) {
    // The case must match: after adding "Tool", asking for "tool" finds nothing and leaves
    // *dependency unchanged.
    if (e.id == id) {
      *dependency = e.dependency;
      return true;
    }
  }
  return false;
}

void* DependencyChain_GetLookupDictionaryHandle(DependencyChain* chain) {
  core::CheckHandle(chain, kDependencyChainClassId);
  // No reference is added for the caller. Pairs put in through this handle bypass the checks in
  // DependencyChain_Add.
  return chain->lookup;
}
