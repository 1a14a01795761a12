#pragma once
// Dictionary: the ordered tree of typed items in which all structured data
// of the system travels. Values are kept as text; the kind says how to read
// them. Containers are class-id handles; items belong to their container.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"

constexpr uint32_t kDictionaryClassId = 0xc1d1faa9;
constexpr uint32_t kDictionaryItemClassId = 0x4139ca17;

// Item kinds (the values of the type byte's low three bits).
namespace core::dictionary_kind {
constexpr int kUnknown = 0;
constexpr int kNull = 1;
constexpr int kBoolean = 2;
constexpr int kInt64 = 3;
constexpr int kFloat64 = 4;
constexpr int kString = 5;
constexpr int kList = 6;
constexpr int kDictionary = 7;
}  // namespace core::dictionary_kind

// Names of the kinds, indexed by kind.
extern const char* const kTypes[8];

// Merge flags.
namespace core::merge_flags {
constexpr int kOverwrite = 1;
constexpr int kKeepOrder = 2;
constexpr int kAppendLists = 4;
constexpr int kSkipPrivate = 8;
}  // namespace core::merge_flags

using DictionaryItemRemoveCallback = bool (*)(void* container, void* item, void* user, const char* path);
using DictionaryItemKeyChangeCallback = bool (*)(void* container, void* item, void* user, const char* path,
                                                 const char* previousKey);
using DictionaryItemValueChangeCallback = bool (*)(void* container, void* item, void* user, const char* path,
                                                   const char* previousText, int previousLength);
using DictionarySyncFilter = bool (*)(void* destination, void* user, void* source, void* sourceItem);

// Creation and ownership.
void* Dictionary_Create();
void* Dictionary_AddRef(void* dictionary);
int32_t Dictionary_Release(void** dictionary);
bool Dictionary_DeleteInt(void** dictionary);
bool Dictionary_GetParent(void* dictionary, void** container, void** item);

// Inserting. The new (or, with duplicates refused, the existing) item comes
// back through the last out-parameter, which may be null.
bool Dictionary_Insert(void* dictionary, void* after, const char* key, void** item);
bool Dictionary_Add(void* dictionary, const char* key, void** item);
bool Dictionary_Append(void* dictionary, const char* key, void** item);
bool Dictionary_AddNull(void* dictionary, const char* key, void** item);
bool Dictionary_AddString(void* dictionary, const char* key, const char* text, void** item);
bool Dictionary_AddString(void* dictionary, const char* key, std::string_view text, void** item);
bool Dictionary_AddInt(void* dictionary, const char* key, int64_t value, void** item);
bool Dictionary_AddFloat(void* dictionary, const char* key, double value, void** item);
bool Dictionary_AddBoolean(void* dictionary, const char* key, bool value, void** item);
bool Dictionary_AddList(void* dictionary, const char* key, void** child, void** item);
bool Dictionary_AddDictionary(void* dictionary, const char* key, void** child, void** item);
// Returns the child container.
void* Dictionary_AddDictionary(void* dictionary, const char* key, void** item);
// For readers: appends an item (named when key is not null; the key, of
// keyLength bytes, may hold NUL bytes and need not end in one) and gives it the kind and the text, as Dictionary_Add,
// Dictionary_ItemSetType and Dictionary_ItemSetBuffer in turn would. Returns
// the item; child receives its child container, if any.
void* Dictionary_AppendParsed(void* dictionary, const char* key, size_t keyLength, int kind, std::string_view text,
                              void** child);
// The same into the child list of owner, a List or Dictionary item of the
// tree (null: the dictionary itself), without making a handle for the child
// containers: a reader passes the item back as the owner of what it holds.
// previous is what the last call for the same owner returned (null for the
// first): the new item goes after it.
void* Dictionary_AppendParsedTo(void* dictionary, void* owner, void* previous, const char* key, size_t keyLength,
                                int kind, std::string_view text);

// Keys that a great many small trees hold (the fields of results, status
// reports and notification payloads): each of these texts gets one key
// record for the whole process, which every tree uses instead of a record of
// its own. Any thread, any time; texts longer than 24 bytes are left out.
void Dictionary_ShareKeys(std::initializer_list<std::string_view> keys);

// Removing.
bool Dictionary_Remove(void* dictionary, void** item);
bool Dictionary_Reset(void* dictionary);

// Kind, key and value of an item.
bool Dictionary_ItemSetType(void* dictionary, void* item, int kind);
bool Dictionary_ItemSetBuffer(void* dictionary, void* item, const char* bytes, int length);
bool Dictionary_ItemSetBuffer(void* dictionary, void* item, std::string_view bytes);
bool Dictionary_ItemSetString(void* dictionary, void* item, const char* text);
bool Dictionary_ItemSetString(void* dictionary, void* item, std::string_view text);
bool Dictionary_ItemSetStringV(void* dictionary, void* item, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
bool Dictionary_ItemSetStringPrint(void* dictionary, void* item, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool Dictionary_ItemSetInt(void* dictionary, void* item, int64_t value);
bool Dictionary_ItemSetFloat(void* dictionary, void* item, double value);
bool Dictionary_ItemSetBoolean(void* dictionary, void* item, bool value);
bool Dictionary_ItemSetNull(void* dictionary, void* item);
bool Dictionary_ItemSetKey(void* dictionary, void* item, const char* key);
bool Dictionary_ItemSetKeyLength(void* dictionary, void* item, const char* key, int length);
bool Dictionary_ItemSetPrivate(void* dictionary, void* item, bool isPrivate);
bool Dictionary_ItemIsPrivate(void* dictionary, void* item);
int Dictionary_ItemGetType(void* dictionary, void* item);
bool Dictionary_ItemCompareType(void* dictionary, void* item, int kind);
bool Dictionary_ItemIsNull(void* dictionary, void* item);
bool Dictionary_ItemIsContainer(void* dictionary, void* item);
bool Dictionary_ItemGetDictionaryHandle(void* dictionary, void* item, void** child);

// Walking a whole tree without making a handle for every child container:
// the first item of the child list of a List or Dictionary item (false when
// there is none), and whether an item of that list is private (as
// Dictionary_ItemIsPrivate would answer with the list's container; owner
// null: an item of dictionary itself). The items of such a list may be
// passed to the other item functions with dictionary, any container of the
// tree above them.
bool Dictionary_ItemGetFirstChild(void* dictionary, void* item, void** first);
bool Dictionary_ChildIsPrivate(void* dictionary, void* owner, void* item);


// Walking a container.
bool Dictionary_ItemGetFirst(void* dictionary, void** item);
bool Dictionary_ItemGetLast(void* dictionary, void** item);
bool Dictionary_ItemGetNext(void* dictionary, void* item, void** next);
bool Dictionary_ItemGetPrev(void* dictionary, void* item, void** previous);
int Dictionary_ItemGetCount(void* dictionary);
bool Dictionary_ItemGetIndex(void* dictionary, void* item, int* index);
// The item's path relative to ancestor (a container above it, or null for the
// root), as in list[2].name; true when the ancestor was reached.
bool Dictionary_ItemGetPath(void* dictionary, void* item, void* ancestor, char* buffer, int size);

// Options (per container; new child containers inherit them).
bool Dictionary_SetCaseSensitive(void* dictionary, bool caseSensitive);
bool Dictionary_GetCaseSensitive(void* dictionary);
bool Dictionary_SetPrivateKeys(void* dictionary, bool privateKeys);
bool Dictionary_GetPrivateKeys(void* dictionary);
bool Dictionary_SetAllowDuplicates(void* dictionary, bool allowDuplicates);
bool Dictionary_GetAllowDuplicates(void* dictionary);

// Logging. The identifier text is not copied: it must outlive the tree.
bool Dictionary_SetLogIdentifier(void* dictionary, const char* text);
bool Dictionary_SetLogCallback(void* dictionary, void* user, LogPrintFunction function);
bool Dictionary_GetLogCallback(void* dictionary, void** user, void** function);
bool Dictionary_LogInternal(void* user, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Dictionary_Log(void* dictionary, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Dictionary_LogTabbed(void* dictionary, int indent, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool Dictionary_Dump(void* dictionary);

// Document root: the top container of a parsed document.
void* Dictionary_SkipRoot(void* dictionary);
void* Dictionary_SkipRootContainer(void* dictionary);

// Lookups.
bool Dictionary_ItemFindByKey(void* dictionary, const char* key, void* start, void** item);
bool Dictionary_ContainsKey(void* dictionary, const char* key);
bool Dictionary_ItemFindByIndex(void* dictionary, int index, void* start, void** item);
bool Dictionary_ItemFindByBuffer(void* dictionary, const char* data, int length, void* start, void** item);
bool Dictionary_ContainsString(void* dictionary, const char* text);
bool Dictionary_ItemFindByPath(void* dictionary, const char* path, void** container, void** item);
bool Dictionary_ContainsPath(void* dictionary, const char* path);
bool Dictionary_GetTypeByKey(void* dictionary, const char* key, int* kind);
bool Dictionary_RemoveByKey(void* dictionary, const char* key);
bool Dictionary_RemoveByString(void* dictionary, const char* text);

// Creating what is missing.
bool Dictionary_EnsureKey(void* dictionary, const char* key, void** item);
bool Dictionary_EnsureList(void* dictionary, const char* key, void** item, void** child);
bool Dictionary_EnsureDictionary(void* dictionary, const char* key, void** item, void** child);
bool Dictionary_EnsureIndex(void* dictionary, int index, void** item);
bool Dictionary_EnsureListByIndex(void* dictionary, int index, void** item, void** child);
bool Dictionary_EnsureDictionaryByIndex(void* dictionary, int index, void** item, void** child);
bool Dictionary_EnsureDictionaryByPath(void* dictionary, const char* path, void** child);

// Raw values.
bool Dictionary_ItemGetKeyPtr(void* dictionary, void* item, const char** key);
const std::optional<std::string>& Dictionary_ItemGetKey(void* dictionary, void* item);
bool Dictionary_ItemGetBufferPtr(void* dictionary, void* item, const char** text, int* length);
bool Dictionary_ItemGetStringPtr(void* dictionary, void* item, const char** text);
const std::optional<std::string>& Dictionary_ItemGetString(void* dictionary, void* item);
bool Dictionary_GetBufferPtrByKey(void* dictionary, const char* key, const char** text, int* length);
bool Dictionary_GetBufferPtrByPath(void* dictionary, const char* path, const char** text, int* length);
bool Dictionary_GetStringPtrByKey(void* dictionary, const char* key, const char** text);
bool Dictionary_GetStringPtrByPath(void* dictionary, const char* path, const char** text);
const std::optional<std::string>& Dictionary_GetStringByKey(void* dictionary, const char* key);
const std::optional<std::string>& Dictionary_GetStringByPath(void* dictionary, const char* path);
std::optional<std::string> Dictionary_GetListStringByKey(void* dictionary, const char* key);

// Typed getters (numbers from Int64 and Float64 items only).
bool Dictionary_ItemGetInt32(void* dictionary, void* item, int32_t* value);
bool Dictionary_GetInt32ByKey(void* dictionary, const char* key, int32_t* value);
bool Dictionary_GetInt32ByPath(void* dictionary, const char* path, int32_t* value);
bool Dictionary_ItemGetInt64(void* dictionary, void* item, int64_t* value);
bool Dictionary_GetInt64ByKey(void* dictionary, const char* key, int64_t* value);
bool Dictionary_GetInt64ByPath(void* dictionary, const char* path, int64_t* value);
bool Dictionary_ItemGetFloat(void* dictionary, void* item, double* value);
bool Dictionary_GetFloatByKey(void* dictionary, const char* key, double* value);
bool Dictionary_GetFloatByPath(void* dictionary, const char* path, double* value);
bool Dictionary_ItemGetBoolean(void* dictionary, void* item, bool* value);
bool Dictionary_GetBooleanByKey(void* dictionary, const char* key, bool* value);
std::optional<bool> Dictionary_GetBooleanByKey(void* dictionary, const char* key);
bool Dictionary_GetBooleanByPath(void* dictionary, const char* path, bool* value);

// Container getters.
bool Dictionary_GetListByKey(void* dictionary, const char* key, void** child);
bool Dictionary_GetListByIndex(void* dictionary, int index, void** child);
bool Dictionary_GetListByPath(void* dictionary, const char* path, void** child);
bool Dictionary_GetDictionaryByKey(void* dictionary, const char* key, void** child);
bool Dictionary_GetDictionaryByIndex(void* dictionary, int index, void** child);
bool Dictionary_GetDictionaryByPath(void* dictionary, const char* path, void** child);

// Setters.
bool Dictionary_SetStringByKey(void* dictionary, const char* key, const char* text);
bool Dictionary_SetStringByKey(void* dictionary, const char* key, std::string_view text);
bool Dictionary_SetStringByKeyPrint(void* dictionary, const char* key, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool Dictionary_SetStringByKeyV(void* dictionary, const char* key, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
bool Dictionary_SetIntByKey(void* dictionary, const char* key, int64_t value);
bool Dictionary_SetFloatByKey(void* dictionary, const char* key, double value);
bool Dictionary_SetBooleanByKey(void* dictionary, const char* key, bool value);
// Path setters answer false, changing nothing, when the parent path runs
// through a value that is not a container.
bool Dictionary_SetStringByPath(void* dictionary, const char* path, const char* text);
bool Dictionary_SetStringByPath(void* dictionary, const char* path, std::string_view text);
bool Dictionary_SetIntByPath(void* dictionary, const char* path, int64_t value);
bool Dictionary_SetFloatByPath(void* dictionary, const char* path, double value);
bool Dictionary_SetBooleanByPath(void* dictionary, const char* path, bool value);

// Enumerations: stop at the first false; answer the number of true answers.
int Dictionary_EnumerateString(void* dictionary, const std::function<bool(const std::string&)>& callback);
int Dictionary_EnumerateKey(void* dictionary, void* user, bool (*callback)(void*, const char*));
int Dictionary_EnumerateKeyString(void* dictionary, void* user, bool (*callback)(void*, const char*, const char*));
int Dictionary_EnumerateKeyBuffer(void* dictionary, void* user,
                                  bool (*callback)(void*, const char*, const char*, int));
int Dictionary_EnumerateList(void* dictionary, const char* key, void* user, bool (*callback)(void*, void*, void*));
int Dictionary_EnumerateListString(void* dictionary, const char* key,
                                   const std::function<bool(const std::string&)>& callback);
int Dictionary_EnumerateListBuffer(void* dictionary, const char* key,
                                   const std::function<bool(std::string_view)>& callback);
int Dictionary_EnumerateListInt32(void* dictionary, const char* key, void* user, bool (*callback)(void*, int));

// Flat text of key and value pairs.
bool Dictionary_ConvertFromString(void* dictionary, char* text, int length, char keySeparator, char itemSeparator);
std::string Dictionary_ConvertToString(void* dictionary, char keySeparator, char itemSeparator);
bool Dictionary_ConvertToString(void* dictionary, char* buffer, int size, char keySeparator, char itemSeparator);

// Paths as text.
std::string Dictionary_PathGetKey(const char* path);
std::string Dictionary_PathGetParent(const char* path);

// Change callbacks (raised on the changing thread; the user pointer must be
// even). Both null clears a slot.
bool Dictionary_SetItemRemoveCallback(void* dictionary, void* user, DictionaryItemRemoveCallback function);
bool Dictionary_GetItemRemoveCallback(void* dictionary, void** user, void** function);
bool Dictionary_SetItemKeyChangeCallback(void* dictionary, void* user, DictionaryItemKeyChangeCallback function);
bool Dictionary_GetItemKeyChangeCallback(void* dictionary, void** user, void** function);
bool Dictionary_SetItemValueChangeCallback(void* dictionary, void* user, DictionaryItemValueChangeCallback function);
bool Dictionary_GetItemValueChangeCallback(void* dictionary, void** user, void** function);

// Merge and sync.
bool Dictionary_Merge(void* destination, void* source, int flags);
bool Dictionary_MergeAt(void* destination, void* source, void* start, int flags);
bool Dictionary_MergeItem(void* destination, void** previous, void* source, void* sourceItem, int flags);
bool Dictionary_Sync(void* destination, void* source, void* user, DictionarySyncFilter filter);
bool Dictionary_SyncAt(void* destination, void* source, void* start, void* user, DictionarySyncFilter filter);
bool Dictionary_RemoveMissing(void* destination, void* source);

// Copies into a caller buffer (at most size-1 bytes and a NUL).
bool Dictionary_GetStringByKeyCopy(void* dictionary, const char* key, char* buffer, int size);
bool Dictionary_ItemGetKeyCopy(void* dictionary, void* item, char* buffer, int size);
bool Dictionary_ItemGetStringCopy(void* dictionary, void* item, char* buffer, int size);
bool Dictionary_GetStringByPathCopy(void* dictionary, const char* path, char* buffer, int size);

// The function table stored in every container right after its header, so
// that separately loaded libraries can work on the host's trees. The slot
// order is part of the plug-in interface: never move or reuse a slot.
constexpr int kDictionaryVtblSlots = 121;
extern const void* const* const kDictionaryVtbl;

namespace core::internal {

// Gives back to the system the memory that released trees left for the next
// ones (a measurement of what a load adds starts without it).
void Dictionary_DropKeptChunks();

}  // namespace core::internal
