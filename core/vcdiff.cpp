#include "core/vcdiff.h"

#include <algorithm>
#include <cstring>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/vcdiffcache.h"
#include "core/vcdifftable.h"

namespace {

constexpr uint8_t kWindowPieceRange = 0x08;

struct Section {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t position;
};

struct VCDiffDecoderObject {
  ClassStruct header;
  const uint8_t* delta;
  uint32_t delta_length;
  uint32_t read_position;
  const uint8_t* source;
  uint32_t source_length;
  void* instruction_map;
  void* code_table;
  uint16_t last_mode;
  uint8_t window_indicator;
  int64_t source_segment_size;
  int64_t second_number;
  int64_t third_number;
  void* address_cache;
  Section instructions;
  Section data;
  int32_t source_piece_index;
  int32_t source_piece_count;
};

VCDiffDecoderObject* Self(void* decoder) {
  core::CheckHandle(decoder, kVCDiffDecoderClassId);
  return static_cast<VCDiffDecoderObject*>(decoder);
}

// Takes the next length bytes of the delta as a section.
bool TakeSection(VCDiffDecoderObject* self, uint64_t length, Section& section) {
  if (length > self->delta_length - self->read_position) return false;
  section = {length ? self->delta + self->read_position : nullptr, static_cast<uint32_t>(length), 0};
  self->read_position += static_cast<uint32_t>(length);
  return true;
}

bool ParseWindow(VCDiffDecoderObject* self) {
  using core::vcdiff::ReadInt32;
  using core::vcdiff::ReadInt64;
  const uint8_t* d = self->delta;
  const uint32_t n = self->delta_length;
  uint32_t& at = self->read_position;
  at = 0;
  if (n == 0) return false;
  self->window_indicator = d[at++];
  int32_t deltaIndicator, instructionLength, addressLength;
  int64_t dataLength;
  if (!ReadInt64(d, n, at, self->source_segment_size) || !ReadInt64(d, n, at, self->second_number) ||
      !ReadInt64(d, n, at, self->third_number) || !ReadInt32(d, n, at, deltaIndicator) ||
      !ReadInt64(d, n, at, dataLength) || !ReadInt32(d, n, at, instructionLength) ||
      !ReadInt32(d, n, at, addressLength))
    return false;
  if (self->window_indicator & kWindowPieceRange) {
    int32_t index, count;
    if (!ReadInt32(d, n, at, index) || !ReadInt32(d, n, at, count)) return false;
    self->source_piece_index = index;
    self->source_piece_count = count;
  }
  if (deltaIndicator != 0 || dataLength > INT32_MAX) return false;
  Section addresses;
  if (!TakeSection(self, static_cast<uint64_t>(dataLength), self->data) ||
      !TakeSection(self, static_cast<uint32_t>(instructionLength), self->instructions) ||
      !TakeSection(self, static_cast<uint32_t>(addressLength), addresses))
    return false;
  return AddressCache_Init(self->address_cache, addresses.bytes, addresses.length);
}

// A target COPY reads what this window wrote, byte after byte, so a source
// closer than the size repeats the pattern. Doubling chunks give the same
// bytes as the byte loop.
void CopyWithin(uint8_t* out, int64_t from, int64_t to, int64_t size) {
  const int64_t distance = to - from;
  if (distance >= size) {
    std::memcpy(out + to, out + from, static_cast<size_t>(size));
    return;
  }
  if (distance == 1) {
    std::memset(out + to, out[from], static_cast<size_t>(size));
    return;
  }
  if (distance < 16) {
    for (int64_t i = 0; i < size; ++i) out[to + i] = out[from + i];
    return;
  }
  int64_t done = 0;
  while (done < size) {
    const int64_t chunk = std::min(size - done, to + done - from);
    std::memcpy(out + to + done, out + from, static_cast<size_t>(chunk));
    done += chunk;
  }
}

}  // namespace

void* VCDiffDecoder_Create() {
  auto* self = core::NewHandle<VCDiffDecoderObject>();
  self->header.Init(kVCDiffDecoderClassId, VCDiffDecoder_DeleteInt);
  self->code_table = CodeTable_Create();
  CodeTable_InitDefault(self->code_table);
  self->last_mode = AddressCache_DefaultLastMode();
  self->instruction_map = InstructionMap_Create(self->code_table, self->last_mode);
  self->address_cache = AddressCache_Create();
  return self;
}

bool VCDiffDecoder_DeleteInt(void** decoder) {
  core::CheckPointer(decoder);
  VCDiffDecoderObject* self = Self(*decoder);
  Class_Release(&self->instruction_map);
  Class_Release(&self->code_table);
  Class_Release(&self->address_cache);
  core::DeleteHandle(self);
  *decoder = nullptr;
  return true;
}

bool VCDiffDecoder_SetDeltaBuffer(void* decoder, const uint8_t* bytes, uint32_t length) {
  VCDiffDecoderObject* self = Self(decoder);
  if (length) core::CheckPointer(bytes);
  self->delta = bytes;
  self->delta_length = length;
  self->read_position = 0;
  return true;
}

bool VCDiffDecoder_SetSourceBuffer(void* decoder, const uint8_t* bytes, uint32_t length) {
  VCDiffDecoderObject* self = Self(decoder);
  if (length) core::CheckPointer(bytes);
  self->source = bytes;
  self->source_length = length;
  return true;
}

bool VCDiffDecoder_Init(void* decoder) {
  VCDiffDecoderObject* self = Self(decoder);
  // A refused window leaves nothing behind for Decode to run.
  self->instructions = {};
  self->data = {};
  if (ParseWindow(self)) return true;
  self->instructions = {};
  self->data = {};
  AddressCache_Init(self->address_cache, nullptr, 0);
  return false;
}

bool VCDiffDecoder_Decode(void* decoder, uint8_t* out, int capacity, int* position) {
  VCDiffDecoderObject* self = Self(decoder);
  core::CheckPointer(position);
  Section& ins = self->instructions;
  if (ins.position >= ins.length) return true;
  if (capacity > 0) core::CheckPointer(out);
  if (*position < 0 || *position > capacity) return false;

  const InstructionStructPair* table = CodeTable_GetEntry(self->code_table, 0);
  const uint16_t tableCount = CodeTable_GetCount(self->code_table);
  void* cache = self->address_cache;
  const int64_t S = self->source_segment_size;
  const int64_t W = *position;
  const int64_t cap = capacity;
  const uint8_t* data = self->data.bytes;
  const uint32_t dataLength = self->data.length;
  uint32_t dataAt = self->data.position;
  const uint8_t* inst = ins.bytes;
  const uint32_t instLength = ins.length;
  uint32_t instAt = ins.position;
  int64_t pos = W;
  bool ok = true;

  while (ok && instAt < instLength) {
    const uint8_t opcode = inst[instAt++];
    if (opcode >= tableCount) {
      ok = false;
      break;
    }
    for (const InstructionStruct* half : {&table[opcode].first, &table[opcode].second}) {
      const uint8_t kind = half->kind;
      if (kind == kVCDiffNoop) continue;
      int32_t size = half->size;
      if (size == 0 && !core::vcdiff::ReadInt32(inst, instLength, instAt, size)) {
        ok = false;
        break;
      }
      if (size > cap - pos) {
        ok = false;
        break;
      }
      if (kind == kVCDiffAdd) {
        if (static_cast<uint32_t>(size) > dataLength - dataAt) {
          ok = false;
          break;
        }
        if (size) std::memmove(out + pos, data + dataAt, static_cast<size_t>(size));
        dataAt += static_cast<uint32_t>(size);
      } else if (kind == kVCDiffRun) {
        if (instAt >= instLength) {
          ok = false;
          break;
        }
        const uint8_t value = inst[instAt++];
        if (size) std::memset(out + pos, value, static_cast<size_t>(size));
      } else if (kind == kVCDiffCopy) {
        int64_t here, address;
        if (__builtin_add_overflow(S, pos - W, &here) ||
            !AddressCache_DecodeAddress(cache, here, half->mode, &address)) {
          ok = false;
          break;
        }
        if (address < S) {
          if (address > int64_t{self->source_length} - size) {
            ok = false;
            break;
          }
          if (size) std::memmove(out + pos, self->source + address, static_cast<size_t>(size));
        } else {
          // address < here, so the start lies before pos.
          const int64_t from = W + (address - S);
          if (size > cap - from) {
            ok = false;
            break;
          }
          if (size) CopyWithin(out, from, pos, size);
        }
      } else {
        ok = false;
        break;
      }
      pos += size;
    }
  }
  ins.position = instAt;
  self->data.position = dataAt;
  if (!ok) return false;
  *position = static_cast<int>(pos);
  return true;
}

bool VCDiffDecoder_SetSourceWindowPieceIndex(void* decoder, int index) {
  Self(decoder)->source_piece_index = index;
  return true;
}

int VCDiffDecoder_GetSourceWindowPieceIndex(void* decoder) { return Self(decoder)->source_piece_index; }

bool VCDiffDecoder_SetSourceWindowPieceCount(void* decoder, int count) {
  Self(decoder)->source_piece_count = count;
  return true;
}

int VCDiffDecoder_GetSourceWindowPieceCount(void* decoder) { return Self(decoder)->source_piece_count; }
