#pragma once
// Parameter readers shared by the generated script bindings. Each takes the
// args Dictionary of a call, the short class and method names (for log lines
// only), the parameter key and whether it is optional. A required parameter
// that is missing or of the wrong type is logged at error level; an optional
// one fails silently. The out value is always set (empty on failure).

#include <cstdint>

bool ApiGen_GetBoolean(void* args, const char* className, const char* method, const char* key, bool optional,
                       bool* value);
// A number (Float64) that is whole-valued enough to truncate into 32 bits;
// one outside the range is refused as an incorrect type.
bool ApiGen_GetInt32(void* args, const char* className, const char* method, const char* key, bool optional,
                     int32_t* value);
bool ApiGen_GetInt64(void* args, const char* className, const char* method, const char* key, bool optional,
                     int64_t* value);
bool ApiGen_GetFloat(void* args, const char* className, const char* method, const char* key, bool optional,
                     double* value);
// The text stays owned by the args Dictionary.
bool ApiGen_GetStringPtr(void* args, const char* className, const char* method, const char* key, bool optional,
                         const char** value);
// A container item, or a String holding JSON (parsed into a private child
// "_<key>" of the args, living as long as they do).
bool ApiGen_GetDictionary(void* args, const char* className, const char* method, const char* key, bool optional,
                          void** value);
// A String holding the instance id of a handle of the expected class; the
// caller gets a reference of its own (release with Class_Release). An id of
// another class is refused as an incorrect type.
bool ApiGen_GetHandle(void* args, const char* className, const char* method, const char* key, bool optional,
                      uint32_t classId, void** value);
// The method's CRC-32 hash as a signed 32-bit value; 0 on failure.
int32_t ApiGen_GetMethod(void* args, const char* className, const char** method);
