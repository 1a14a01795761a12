#pragma once
// ELF files: recognising one (32- or 64-bit, either byte order) and finding
// its named sections: ".version.json" (product information as JSON),
// ".datastore" (the embedded data store) and ".skinstore" (the skin
// package). Names match without case and the first match wins.
//
// Every size and offset in the file is checked against the file before it
// is used; anything that does not hold is simply not found. Nothing logs.

#include <cstdint>

#include "core/stream.h"

// Not a directory, opens for reading, and starts with an ELF header.
bool ELFFile_IsValid(const char* path);
// The same, read from the stream's current position.
bool ELFFile_IsValidStream(Stream* stream);
// Parses section ".version.json" as JSON and merges it, overwriting, into
// the dictionary, whose keys become case-insensitive. False when the file
// cannot be opened, the section is missing or empty, or the JSON is bad.
bool ELFFile_GetInfoDictionary(const char* path, void* dictionary);
// Offset (from the stream's position at the call, the file start) and size
// of section ".datastore" or ".skinstore"; false with both 0 when it is
// missing, empty or lies outside the file.
bool ELFFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size);
bool ELFFile_GetSkinStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size);
