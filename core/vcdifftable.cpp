#include "core/vcdifftable.h"

#include <algorithm>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"

namespace {

struct CodeTableObject {
  ClassStruct header;
  uint16_t count;
  InstructionStructPair entries[kCodeTableEntryCount];
};

struct MapRow {
  uint64_t key;
  uint8_t opcode;
  bool operator<(const MapRow& other) const { return key < other.key; }
};

struct InstructionMapObject {
  ClassStruct header;
  uint16_t last_mode = 0;
  std::vector<MapRow> first;   // single instructions, sorted by key
  std::vector<MapRow> second;  // pairs, keyed with the first half's opcode
};

uint64_t Key(uint32_t prefix, uint8_t kind, uint16_t size, uint16_t mode) {
  return (uint64_t{prefix} << 40) | (uint64_t{kind} << 32) | (uint64_t{mode} << 16) | size;
}

int Find(const std::vector<MapRow>& rows, uint64_t key) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), MapRow{key, 0});
  return it != rows.end() && it->key == key ? it->opcode : -1;
}

bool CodeTable_DeleteInt(void** variable) {
  auto* self = static_cast<CodeTableObject*>(*variable);
  core::CheckHandle(self, kCodeTableClassId);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

bool InstructionMap_DeleteInt(void** variable) {
  auto* self = static_cast<InstructionMapObject*>(*variable);
  core::CheckHandle(self, kInstructionMapClassId);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

}  // namespace

void* CodeTable_Create() {
  auto* self = core::NewHandle<CodeTableObject>();
  self->header.Init(kCodeTableClassId, CodeTable_DeleteInt);
  self->count = kCodeTableEntryCount;
  return self;
}

bool CodeTable_InitDefault(void* table) {
  core::CheckHandle(table, kCodeTableClassId);
  auto* self = static_cast<CodeTableObject*>(table);
  constexpr InstructionStruct kNoop{kVCDiffNoop, 0, 0};
  InstructionStructPair* e = self->entries;
  *e++ = {{kVCDiffRun, 0, 0}, kNoop};
  for (uint16_t size = 0; size <= 17; ++size) *e++ = {{kVCDiffAdd, size, 0}, kNoop};
  for (uint16_t mode = 0; mode <= 8; ++mode) {
    *e++ = {{kVCDiffCopy, 0, mode}, kNoop};
    for (uint16_t size = 4; size <= 18; ++size) *e++ = {{kVCDiffCopy, size, mode}, kNoop};
  }
  for (uint16_t mode = 0; mode <= 5; ++mode)
    for (uint16_t add = 1; add <= 4; ++add)
      for (uint16_t copy = 4; copy <= 6; ++copy) *e++ = {{kVCDiffAdd, add, 0}, {kVCDiffCopy, copy, mode}};
  for (uint16_t mode = 6; mode <= 8; ++mode)
    for (uint16_t add = 1; add <= 4; ++add) *e++ = {{kVCDiffAdd, add, 0}, {kVCDiffCopy, 4, mode}};
  for (uint16_t mode = 0; mode <= 8; ++mode) *e++ = {{kVCDiffCopy, 4, mode}, {kVCDiffAdd, 1, 0}};
  core::Assert(e == self->entries + kCodeTableEntryCount, "e == entries + 256", "Default code table has %d entries",
               static_cast<int>(e - self->entries));
  self->count = kCodeTableEntryCount;
  return true;
}

uint16_t CodeTable_GetCount(void* table) {
  core::CheckHandle(table, kCodeTableClassId);
  return static_cast<CodeTableObject*>(table)->count;
}

const InstructionStructPair* CodeTable_GetEntry(void* table, uint32_t opcode) {
  core::CheckHandle(table, kCodeTableClassId);
  auto* self = static_cast<CodeTableObject*>(table);
  return opcode < self->count ? &self->entries[opcode] : nullptr;
}

void* InstructionMap_Create(void* table, uint16_t lastMode) {
  core::CheckHandle(table, kCodeTableClassId);
  auto* codes = static_cast<CodeTableObject*>(table);
  auto* self = core::NewHandle<InstructionMapObject>();
  self->header.Init(kInstructionMapClassId, InstructionMap_DeleteInt);
  self->last_mode = lastMode;
  // Singles first: a pair is keyed by the opcode of its first half alone.
  // Where two opcodes encode the same thing the lowest wins (stable sort of
  // an ascending scan, then unique keeps the first of each key).
  for (int op = 0; op < codes->count; ++op) {
    const InstructionStructPair& e = codes->entries[op];
    if (e.second.kind != kVCDiffNoop || e.first.kind == kVCDiffNoop || e.first.mode > lastMode) continue;
    self->first.push_back({Key(0, e.first.kind, e.first.size, e.first.mode), static_cast<uint8_t>(op)});
  }
  const auto sameKey = [](const MapRow& a, const MapRow& b) { return a.key == b.key; };
  std::stable_sort(self->first.begin(), self->first.end());
  self->first.erase(std::unique(self->first.begin(), self->first.end(), sameKey), self->first.end());
  for (int op = 0; op < codes->count; ++op) {
    const InstructionStructPair& e = codes->entries[op];
    if (e.first.kind == kVCDiffNoop || e.second.kind == kVCDiffNoop) continue;
    if (e.first.mode > lastMode || e.second.mode > lastMode) continue;
    const int firstOp = Find(self->first, Key(0, e.first.kind, e.first.size, e.first.mode));
    if (firstOp < 0) continue;
    const uint64_t key = Key(static_cast<uint32_t>(firstOp) + 1, e.second.kind, e.second.size, e.second.mode);
    self->second.push_back({key, static_cast<uint8_t>(op)});
  }
  std::stable_sort(self->second.begin(), self->second.end());
  self->second.erase(std::unique(self->second.begin(), self->second.end(), sameKey), self->second.end());
  return self;
}

int InstructionMap_LookupFirst(void* map, uint8_t kind, uint16_t size, uint16_t mode) {
  core::CheckHandle(map, kInstructionMapClassId);
  auto* self = static_cast<InstructionMapObject*>(map);
  if (mode > self->last_mode) return -1;
  return Find(self->first, Key(0, kind, size, mode));
}

int InstructionMap_LookupSecond(void* map, int firstOpcode, uint8_t kind, uint16_t size, uint16_t mode) {
  core::CheckHandle(map, kInstructionMapClassId);
  auto* self = static_cast<InstructionMapObject*>(map);
  if (firstOpcode < 0 || firstOpcode > 255 || mode > self->last_mode) return -1;
  return Find(self->second, Key(static_cast<uint32_t>(firstOpcode) + 1, kind, size, mode));
}
