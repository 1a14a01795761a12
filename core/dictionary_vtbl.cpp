/*
 * Collects the dictionary library's free functions into one constant table of function pointers
 * and publishes it as a plain array of untyped pointers. The struct fixes the order and signature
 * of the slots, the constant fills them with the Dictionary_ functions, and the exported pointer
 * views that same memory as void pointers. A call through the table therefore picks a slot by
 * position, casts it to the matching signature and passes a handle as an untyped pointer. Nothing
 * is built or changed at run time, so the order of the slots is the contract that matters.
 */
#include "core/dictionary.h"

#include "core/dictionary_internal.h"

using namespace core::dictionary_internal;

// ===========================================================================
// Function table

namespace core::dictionary_internal {

// Each member is one pointer-sized slot, and its position is its index: GetParent is 0, Add is 1,
// Remove is 10. Code that indexes the untyped view depends on these positions, so inserting a slot
// before Add would move Remove to 11 and make index 10 reach Insert instead. Appending at the end
// keeps the existing indices. Handles are all void*, so the compiler cannot tell a dictionary
// handle from an item handle.
struct DictionaryVtbl {
  bool (*GetParent)(void*, void**, void**);
  bool (*Add)(void*, const char*, void**);
  bool (*AddNull)(void*, const char*, void**);
  bool (*AddString)(void*, const char*, const char*, void**);
  bool (*AddInt)(void*, const char*, int64_t, void**);
  bool (*AddFloat)(void*, const char*, double, void**);
  bool (*AddBoolean)(void*, const char*, bool, void**);
  // The last two parameters share the type void**, so swapping them at a call site compiles
  // without a warning. The same holds for the other slots that end in two void** arguments.
  bool (*AddList)(void*, const char*, void**, void**);
  bool (*AddDictionary)(void*, const char*, void**, void**);
  bool (*Insert)(void*, void*, const char*, void**);
  bool (*Remove)(void*, void**);
  bool (*ConvertFromString)(void*, char*, int, char, char);
  bool (*ConvertToString)(void*, char*, int, char, char);
  bool (*ContainsKey)(void*, const char*);
  bool (*EnsureIndex)(void*, int, void**);
  bool (*EnsureListByIndex)(void*, int, void**, void**);
  bool (*EnsureDictionaryByIndex)(void*, int, void**, void**);
  bool (*EnsureKey)(void*, const char*, void**);
  bool (*EnsureList)(void*, const char*, void**, void**);
  bool (*EnsureDictionary)(void*, const char*, void**, void**);
  bool (*GetTypeByKey)(void*, const char*, int*);
  bool (*SetStringByKey)(void*, const char*, const char*);
  bool (*GetStringByKeyCopy)(void*, const char*, char*, int);
  // Takes an already started va_list, which lets a variadic wrapper hand on its arguments; a "..."
  // list cannot be forwarded directly. If the callee reads the list, its value is indeterminate
  // afterwards, so a caller that needs it again must va_copy it first.
  bool (*SetStringByKeyV)(void*, const char*, const char*, va_list);
  bool (*GetStringPtrByKey)(void*, const char*, const char**);
  bool (*GetBufferPtrByKey)(void*, const char*, const char**, int*);
  bool (*SetIntByKey)(void*, const char*, int64_t);
  // Reads come in two widths while SetIntByKey takes only int64_t. The output pointer must match
  // the slot: a 32-bit write into an int64_t variable through a cast would fill just four of its
  // eight bytes.
  bool (*GetInt32ByKey)(void*, const char*, int32_t*);
  bool (*GetInt64ByKey)(void*, const char*, int64_t*);
  bool (*SetFloatByKey)(void*, const char*, double);
  bool (*GetFloatByKey)(void*, const char*, double*);
  bool (*SetBooleanByKey)(void*, const char*, bool);
  bool (*GetBooleanByKey)(void*, const char*, bool*);
  bool (*GetListByIndex)(void*, int, void**);
  bool (*GetDictionaryByIndex)(void*, int, void**);
  bool (*GetListByKey)(void*, const char*, void**);
  bool (*GetDictionaryByKey)(void*, const char*, void**);
  bool (*RemoveByKey)(void*, const char*);
  bool (*ItemGetPath)(void*, void*, void*, char*, int);
  bool (*ItemIsContainer)(void*, void*);
  bool (*ItemIsNull)(void*, void*);
  bool (*ItemGetIndex)(void*, void*, int*);
  bool (*ItemSetType)(void*, void*, int);
  // Returns the type as an int rather than a bool with an output parameter, unlike GetTypeByKey,
  // so the result must not be read as a success flag.
  int (*ItemGetType)(void*, void*);
  bool (*ItemCompareType)(void*, void*, int);
  bool (*ItemSetKey)(void*, void*, const char*);
  bool (*ItemSetKeyLength)(void*, void*, const char*, int);
  bool (*ItemGetKeyCopy)(void*, void*, char*, int);
  bool (*ItemGetKeyPtr)(void*, void*, const char**);
  bool (*ItemSetString)(void*, void*, const char*);
  bool (*ItemSetStringV)(void*, void*, const char*, va_list);
  bool (*ItemGetStringCopy)(void*, void*, char*, int);
  bool (*ItemGetStringPtr)(void*, void*, const char**);
  bool (*ItemSetBuffer)(void*, void*, const char*, int);
  bool (*ItemGetBufferPtr)(void*, void*, const char**, int*);
  bool (*ItemSetFloat)(void*, void*, double);
  bool (*ItemGetFloat)(void*, void*, double*);
  bool (*ItemSetInt)(void*, void*, int64_t);
  bool (*ItemGetInt32)(void*, void*, int32_t*);
  bool (*ItemGetInt64)(void*, void*, int64_t*);
  bool (*ItemSetBoolean)(void*, void*, bool);
  bool (*ItemGetBoolean)(void*, void*, bool*);
  bool (*ItemSetNull)(void*, void*);
  bool (*ItemGetDictionaryHandle)(void*, void*, void**);
  bool (*ItemFindByPath)(void*, const char*, void**, void**);
  // Here the second handle follows the search key, whereas ItemGetNext and similar slots take both
  // handles first.
  bool (*ItemFindByKey)(void*, const char*, void*, void**);
  bool (*ItemFindByBuffer)(void*, const char*, int, void*, void**);
  bool (*ItemFindByIndex)(void*, int, void*, void**);
  bool (*ItemGetNext)(void*, void*, void**);
  bool (*ItemGetPrev)(void*, void*, void**);
  bool (*ItemGetFirst)(void*, void**);
  bool (*ItemGetLast)(void*, void**);
  int (*ItemGetCount)(void*);
  // The "..." has to stay in the slot type, because calling a variadic function through a
  // non-variadic pointer type is undefined behavior. Default promotions apply to the extra
  // arguments, so a float arrives as a double.
  bool (*Log)(void*, const char*, ...);
  bool (*LogTabbed)(void*, int, const char*, ...);
  bool (*SetLogCallback)(void*, void*, LogPrintFunction);
  // The setter takes a typed LogPrintFunction, but this slot has only void** outputs. The type is
  // lost on the way out, and a callback read back this way needs a cast to its exact type before
  // being called.
  bool (*GetLogCallback)(void*, void**, void**);
  bool (*Sync)(void*, void*, void*, DictionarySyncFilter);
  bool (*SyncAt)(void*, void*, void*, void*, DictionarySyncFilter);
  bool (*RemoveMissing)(void*, void*);
  bool (*Merge)(void*, void*, int);
  bool (*MergeAt)(void*, void*, void*, int);
  void* (*SkipRoot)(void*);
  bool (*Reset)(void*);
  bool (*Dump)(void*);
  bool (*SetCaseSensitive)(void*, bool);
  bool (*GetCaseSensitive)(void*);
  bool (*SetAllowDuplicates)(void*, bool);
  bool (*GetAllowDuplicates)(void*);
  bool (*SetItemRemoveCallback)(void*, void*, DictionaryItemRemoveCallback);
  bool (*GetItemRemoveCallback)(void*, void**, void**);
  bool (*SetItemKeyChangeCallback)(void*, void*, DictionaryItemKeyChangeCallback);
  bool (*GetItemKeyChangeCallback)(void*, void**, void**);
  bool (*SetItemValueChangeCallback)(void*, void*, DictionaryItemValueChangeCallback);
  bool (*GetItemValueChangeCallback)(void*, void**, void**);
  bool (*MergeItem)(void*, void**, void*, void*, int);
  // Variadic counterpart in shape to SetStringByKeyV, but at index 96 rather than next to that
  // slot at index 23; related slots are not always neighbors.
  bool (*SetStringByKeyPrint)(void*, const char*, const char*, ...);
  bool (*ItemSetStringPrint)(void*, void*, const char*, ...);
  bool (*SetStringByPath)(void*, const char*, const char*);
  bool (*GetStringByPathCopy)(void*, const char*, char*, int);
  bool (*GetBufferPtrByPath)(void*, const char*, const char**, int*);
  bool (*SetIntByPath)(void*, const char*, int64_t);
  bool (*GetInt32ByPath)(void*, const char*, int32_t*);
  bool (*GetInt64ByPath)(void*, const char*, int64_t*);
  bool (*SetFloatByPath)(void*, const char*, double);
  bool (*GetFloatByPath)(void*, const char*, double*);
  bool (*SetBooleanByPath)(void*, const char*, bool);
  bool (*GetBooleanByPath)(void*, const char*, bool*);
  void* (*SkipRootContainer)(void*);
  bool (*ItemSetPrivate)(void*, void*, bool);
  bool (*ItemIsPrivate)(void*, void*);
  bool (*SetPrivateKeys)(void*, bool);
  bool (*GetPrivateKeys)(void*);
  void* (*AddRef)(void*);
  // Takes the address of the caller's handle, not the handle itself as AddRef does, so the callee
  // is able to modify the caller's variable.
  int32_t (*Release)(void**);
  bool (*EnsureDictionaryByPath)(void*, const char*, void**);
  bool (*ContainsPath)(void*, const char*);
  bool (*GetStringPtrByPath)(void*, const char*, const char**);
  bool (*ContainsString)(void*, const char*);
  bool (*RemoveByString)(void*, const char*);
  bool (*GetDictionaryByPath)(void*, const char*, void**);
};
// Ties the struct to the declared slot count: 121 pointers take 968 bytes where pointers are 8
// bytes. Adding or removing a member requires changing kDictionaryVtblSlots as well. Only the size
// is checked, so reordered members still pass.
static_assert(sizeof(DictionaryVtbl) == kDictionaryVtblSlots * sizeof(void*));

// Entries are matched to members by position. A wrong signature fails to compile, but two
// functions of the same type can be swapped unnoticed: ContainsKey and RemoveByKey both take
// (void*, const char*) and return bool. Leaving out the final entry also compiles and leaves a
// null pointer in the last slot, since the size check looks at the struct and not at this list.
constexpr DictionaryVtbl kVtblTable = {
    Dictionary_GetParent,
    Dictionary_Add,
    Dictionary_AddNull,
    Dictionary_AddString,
    Dictionary_AddInt,
    Dictionary_AddFloat,
    Dictionary_AddBoolean,
    Dictionary_AddList,
    Dictionary_AddDictionary,
    Dictionary_Insert,
    Dictionary_Remove,
    Dictionary_ConvertFromString,
    Dictionary_ConvertToString,
    Dictionary_ContainsKey,
    Dictionary_EnsureIndex,
    Dictionary_EnsureListByIndex,
    Dictionary_EnsureDictionaryByIndex,
    Dictionary_EnsureKey,
    Dictionary_EnsureList,
    Dictionary_EnsureDictionary,
    Dictionary_GetTypeByKey,
    Dictionary_SetStringByKey,
    Dictionary_GetStringByKeyCopy,
    Dictionary_SetStringByKeyV,
    Dictionary_GetStringPtrByKey,
    Dictionary_GetBufferPtrByKey,
    Dictionary_SetIntByKey,
    Dictionary_GetInt32ByKey,
    Dictionary_GetInt64ByKey,
    Dictionary_SetFloatByKey,
    Dictionary_GetFloatByKey,
    Dictionary_SetBooleanByKey,
    Dictionary_GetBooleanByKey,
    Dictionary_GetListByIndex,
    Dictionary_GetDictionaryByIndex,
    Dictionary_GetListByKey,
    Dictionary_GetDictionaryByKey,
    Dictionary_RemoveByKey,
    Dictionary_ItemGetPath,
    Dictionary_ItemIsContainer,
    Dictionary_ItemIsNull,
    Dictionary_ItemGetIndex,
    Dictionary_ItemSetType,
    Dictionary_ItemGetType,
    Dictionary_ItemCompareType,
    Dictionary_ItemSetKey,
    Dictionary_ItemSetKeyLength,
    Dictionary_ItemGetKeyCopy,
    Dictionary_ItemGetKeyPtr,
    Dictionary_ItemSetString,
    Dictionary_ItemSetStringV,
    Dictionary_ItemGetStringCopy,
    Dictionary_ItemGetStringPtr,
    Dictionary_ItemSetBuffer,
    Dictionary_ItemGetBufferPtr,
    Dictionary_ItemSetFloat,
    Dictionary_ItemGetFloat,
    Dictionary_ItemSetInt,
    Dictionary_ItemGetInt32,
    Dictionary_ItemGetInt64,
    Dictionary_ItemSetBoolean,
    Dictionary_ItemGetBoolean,
    Dictionary_ItemSetNull,
    Dictionary_ItemGetDictionaryHandle,
    Dictionary_ItemFindByPath,
    Dictionary_ItemFindByKey,
    Dictionary_ItemFindByBuffer,
    Dictionary_ItemFindByIndex,
    Dictionary_ItemGetNext,
    Dictionary_ItemGetPrev,
    Dictionary_ItemGetFirst,
    Dictionary_ItemGetLast,
    Dictionary_ItemGetCount,
    Dictionary_Log,
    Dictionary_LogTabbed,
    Dictionary_SetLogCallback,
    Dictionary_GetLogCallback,
    Dictionary_Sync,
    Dictionary_SyncAt,
    Dictionary_RemoveMissing,
    Dictionary_Merge,
    Dictionary_MergeAt,
    Dictionary_SkipRoot,
    Dictionary_Reset,
    Dictionary_Dump,
    Dictionary_SetCaseSensitive,
    Dictionary_GetCaseSensitive,
    Dictionary_SetAllowDuplicates,
    Dictionary_GetAllowDuplicates,
    Dictionary_SetItemRemoveCallback,
    Dictionary_GetItemRemoveCallback,
    Dictionary_SetItemKeyChangeCallback,
    Dictionary_GetItemKeyChangeCallback,
    Dictionary_SetItemValueChangeCallback,
    Dictionary_GetItemValueChangeCallback,
    Dictionary_MergeItem,
    Dictionary_SetStringByKeyPrint,
    Dictionary_ItemSetStringPrint,
    Dictionary_SetStringByPath,
    Dictionary_GetStringByPathCopy,
    Dictionary_GetBufferPtrByPath,
    Dictionary_SetIntByPath,
    Dictionary_GetInt32ByPath,
    Dictionary_GetInt64ByPath,
    Dictionary_SetFloatByPath,
    Dictionary_GetFloatByPath,
    Dictionary_SetBooleanByPath,
    Dictionary_GetBooleanByPath,
    Dictionary_SkipRootContainer,
    Dictionary_ItemSetPrivate,
    Dictionary_ItemIsPrivate,
    Dictionary_SetPrivateKeys,
    Dictionary_GetPrivateKeys,
    Dictionary_AddRef,
    Dictionary_Release,
    Dictionary_EnsureDictionaryByPath,
    Dictionary_ContainsPath,
    Dictionary_GetStringPtrByPath,
    Dictionary_ContainsString,
    Dictionary_RemoveByString,
    Dictionary_GetDictionaryByPath,
};

}  // namespace core::dictionary_internal

// Views the table as an array without copying it, so element 0 is GetParent and element 120 is
// GetDictionaryByPath. This relies on function pointers and void* having the same size and
// representation. Every const level matters: the slots, the array and this pointer are all
// read-only. A const at namespace scope has internal linkage unless an extern declaration is
// visible first, so the header include must stay ahead of it.
const void* const* const kDictionaryVtbl = reinterpret_cast<const void* const*>(&kVtblTable);
