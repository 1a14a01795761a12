#pragma once
// The delta code table (opcode -> one or two instructions) and the reverse
// map from an instruction to the opcodes that encode it.

#include <cstdint>

constexpr uint32_t kCodeTableClassId = 0x7e464f2b;
constexpr uint32_t kInstructionMapClassId = 0x842f53af;

enum VCDiffInstructionKind : uint8_t {
  kVCDiffNoop = 0,
  kVCDiffAdd = 1,
  kVCDiffRun = 2,
  kVCDiffCopy = 3,
};

struct InstructionStruct {
  uint8_t kind;
  uint16_t size;  // 0: the size follows in the instruction section
  uint16_t mode;  // address mode of a COPY
};

// One opcode: its two halves in execution order.
struct InstructionStructPair {
  InstructionStruct first;
  InstructionStruct second;
};

constexpr uint16_t kCodeTableEntryCount = 256;

// Handle with all entries NOOP; released with Class_Release.
void* CodeTable_Create();
bool CodeTable_InitDefault(void* table);
uint16_t CodeTable_GetCount(void* table);
// Null when the opcode has no entry.
const InstructionStructPair* CodeTable_GetEntry(void* table, uint32_t opcode);

// Built from the table for modes up to lastMode; released with Class_Release.
void* InstructionMap_Create(void* table, uint16_t lastMode);
// The opcode whose only instruction is (kind, size, mode), or -1.
int InstructionMap_LookupFirst(void* map, uint8_t kind, uint16_t size, uint16_t mode);
// The opcode that pairs the single instruction of firstOpcode with
// (kind, size, mode) as its second half, or -1.
int InstructionMap_LookupSecond(void* map, int firstOpcode, uint8_t kind, uint16_t size, uint16_t mode);
