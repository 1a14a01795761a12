#include "core/apigen.h"

#include <cmath>
#include <string>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"

namespace kind = core::dictionary_kind;

namespace {

void LogMissing(const char* className, const char* method, const char* key) {
  core::LogError("Parameter missing (%s.%s::%s)", className, method, key);
}

void LogType(const char* className, const char* method, const char* key) {
  core::LogError("Incorrect parameter type (%s.%s::%s)", className, method, key);
}

// The item of a parameter of the required kind, or null (logged when required).
void* Find(void* args, const char* className, const char* method, const char* key, bool optional, int required) {
  core::CheckPointer(args);
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(args, key, nullptr, &item) || !item) {
    if (!optional) LogMissing(className, method, key);
    return nullptr;
  }
  if (Dictionary_ItemGetType(args, item) != required) {
    if (!optional) LogType(className, method, key);
    return nullptr;
  }
  return item;
}

// The top container of a document parsed into a child container.
void* TopContainer(void* container) {
  void* item = nullptr;
  if (Dictionary_ItemGetCount(container) != 1 || !Dictionary_ItemGetFirst(container, &item) || !item) return container;
  const char* key = nullptr;
  if (Dictionary_ItemGetKeyPtr(container, item, &key) && key) return container;
  void* child = nullptr;
  if (Dictionary_ItemIsContainer(container, item) && Dictionary_ItemGetDictionaryHandle(container, item, &child) &&
      child)
    return child;
  return container;
}

}  // namespace

bool ApiGen_GetBoolean(void* args, const char* className, const char* method, const char* key, bool optional,
                       bool* value) {
  core::CheckPointer(value);
  *value = false;
  void* item = Find(args, className, method, key, optional, kind::kBoolean);
  return item && Dictionary_ItemGetBoolean(args, item, value);
}

bool ApiGen_GetInt32(void* args, const char* className, const char* method, const char* key, bool optional,
                     int32_t* value) {
  core::CheckPointer(value);
  *value = 0;
  void* item = Find(args, className, method, key, optional, kind::kFloat64);
  if (!item) return false;
  double number = 0;
  if (!Dictionary_ItemGetFloat(args, item, &number)) return false;
  number = std::trunc(number);
  if (!(number >= INT32_MIN && number <= INT32_MAX)) {
    if (!optional) LogType(className, method, key);
    return false;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

bool ApiGen_GetInt64(void* args, const char* className, const char* method, const char* key, bool optional,
                     int64_t* value) {
  core::CheckPointer(value);
  *value = 0;
  void* item = Find(args, className, method, key, optional, kind::kFloat64);
  return item && Dictionary_ItemGetInt64(args, item, value);
}

bool ApiGen_GetFloat(void* args, const char* className, const char* method, const char* key, bool optional,
                     double* value) {
  core::CheckPointer(value);
  *value = 0.0;
  void* item = Find(args, className, method, key, optional, kind::kFloat64);
  return item && Dictionary_ItemGetFloat(args, item, value);
}

bool ApiGen_GetStringPtr(void* args, const char* className, const char* method, const char* key, bool optional,
                         const char** value) {
  core::CheckPointer(value);
  *value = nullptr;
  void* item = Find(args, className, method, key, optional, kind::kString);
  return item && Dictionary_ItemGetStringPtr(args, item, value) && *value;
}

bool ApiGen_GetDictionary(void* args, const char* className, const char* method, const char* key, bool optional,
                          void** value) {
  core::CheckPointer(value);
  core::CheckPointer(args);
  *value = nullptr;
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(args, key, nullptr, &item) && item &&
      Dictionary_ItemGetType(args, item) == kind::kString) {
    const char* text = nullptr;
    Dictionary_ItemGetStringPtr(args, item, &text);
    const std::string childKey = "_" + std::string(key).substr(0, 126);
    void* child = nullptr;
    void* childItem = nullptr;
    Dictionary_AddDictionary(args, childKey.c_str(), &child, &childItem);
    bool parsed = false;
    if (child && text) {
      core::JSON reader(child);
      parsed = reader.Load(std::string_view(text));
    }
    if (parsed) {
      *value = TopContainer(child);
      return true;
    }
    if (childItem) Dictionary_Remove(args, &childItem);
  }
  item = nullptr;
  if (!Dictionary_ItemFindByKey(args, key, nullptr, &item) || !item) {
    if (!optional) LogMissing(className, method, key);
    return false;
  }
  if (Dictionary_ItemGetType(args, item) != kind::kDictionary && Dictionary_ItemGetType(args, item) != kind::kList) {
    if (!optional) LogType(className, method, key);
    return false;
  }
  return Dictionary_ItemGetDictionaryHandle(args, item, value) && *value;
}

bool ApiGen_GetHandle(void* args, const char* className, const char* method, const char* key, bool optional,
                      uint32_t classId, void** value) {
  core::CheckPointer(value);
  *value = nullptr;
  const char* id = nullptr;
  if (!ApiGen_GetStringPtr(args, className, method, key, optional, &id)) return false;
  // Lookup, class check and reference in one step: only a live handle of
  // that class counts.
  void* handle = Class_AcquireFromInstanceId(id, classId);
  if (!handle) {
    if (!optional) LogType(className, method, key);
    return false;
  }
  *value = handle;
  return true;
}

int32_t ApiGen_GetMethod(void* args, const char* className, const char** method) {
  core::CheckPointer(className);
  core::CheckPointer(method);
  core::CheckPointer(args);
  *method = nullptr;
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(args, "method", nullptr, &item) || !item) {
    core::LogError("Class invoker unable to find method (%s)", className);
    return 0;
  }
  if (Dictionary_ItemGetType(args, item) != kind::kString) {
    core::LogError("Method type is not a string (%s)", className);
    return 0;
  }
  const char* name = nullptr;
  if (!Dictionary_ItemGetStringPtr(args, item, &name) || !name) return 0;
  *method = name;
  void* hashItem = nullptr;
  int64_t hash = 0;
  if (!Dictionary_ItemFindByKey(args, "methodHash", nullptr, &hashItem) || !hashItem ||
      !Dictionary_ItemGetInt64(args, hashItem, &hash)) {
    core::LogError("Method lookup hash not found (%s.%s)", className, name);
    return 0;
  }
  // The unsigned CRC read back as a signed 32-bit value.
  return static_cast<int32_t>(static_cast<uint32_t>(hash));
}
