#pragma once
// Decoder of delta windows: one window (no file header) rebuilds one piece
// from source bytes the caller supplies. Every violation answers false.
//
// Per piece: SetDeltaBuffer, Init, read the source piece index and count,
// SetSourceBuffer with those pieces' bytes, then Decode once. One decoder
// serves many pieces in turn.

#include <cstdint>

constexpr uint32_t kVCDiffDecoderClassId = 0x5daaaf9f;

// Handle with reference count 1; released with Class_Release.
void* VCDiffDecoder_Create();
// The delete callback run by Class_Release.
bool VCDiffDecoder_DeleteInt(void** decoder);

// The buffers are used in place and must outlive the decoding.
bool VCDiffDecoder_SetDeltaBuffer(void* decoder, const uint8_t* bytes, uint32_t length);
bool VCDiffDecoder_SetSourceBuffer(void* decoder, const uint8_t* bytes, uint32_t length);
// Parses the window header and locates its sections.
bool VCDiffDecoder_Init(void* decoder);
// Writes the window's target at *position; on success *position is the end
// of what was written. Nothing is written at or beyond capacity.
bool VCDiffDecoder_Decode(void* decoder, uint8_t* out, int capacity, int* position);

// The source window of the piece; a window header with bit 0x08 sets them.
bool VCDiffDecoder_SetSourceWindowPieceIndex(void* decoder, int index);
int VCDiffDecoder_GetSourceWindowPieceIndex(void* decoder);
bool VCDiffDecoder_SetSourceWindowPieceCount(void* decoder, int count);
int VCDiffDecoder_GetSourceWindowPieceCount(void* decoder);
