// The R-atom timeline file ("KEVV"): a 32-byte file header and "BLCK" blocks
// (padding, timelines, R-atom states data), little-endian, read and written
// field by field. The reader builds a stream's timelines and states and
// loads state data at once or later by seeking; the writer adds the
// timeline index in front of the state data (placement 1, moving the data)
// or behind it (placement 2). Files come with plexas: every size and count
// read is checked against the bytes left before it is used.
#pragma once

#include "kmRendVolumeVideo.h"

#include <cstdint>

namespace KERendVolume {

constexpr uint32_t kKevvHeaderBytes = 32;
constexpr uint32_t kKevvBlockHeaderBytes = 20;
constexpr uint32_t kKevvTimelineRecordBytes = 20;
constexpr uint32_t kKevvStateHeaderBytes = 52;
constexpr uint32_t kKevvItemHeaderBytes = 72;
constexpr uint32_t kKevvTimelinesPerBlock = 512;
constexpr uint32_t kKevvDefaultFrameUs = 40000;
// Largest decoded or encoded part of one state that a file may ask for.
constexpr int64_t kKevvMaxStatePart = int64_t(64) << 20;
// An I/O buffer size above this is logged as suspicious (spaced in time).
constexpr uint64_t kKevvIOBufferWarnBytes = 20000000;

enum KevvBlockType : uint32_t { BLOCK_PADDING = 0, BLOCK_TIMELINES = 1, BLOCK_STATES_DATA = 2 };
enum KevvEncoding : uint32_t { ENCODING_RAW = 0, ENCODING_LZMA = 1, ENCODING_ZSTD = 2 };

int32_t _LoadFileHeader(_StreamRec& stream, uint8_t loadStatesData, uint32_t sibIdxMode);
int32_t _LoadFileDataBlocks(_StreamRec& stream, int32_t fileIndex, uint8_t loadStatesData, uint32_t sibIdxMode);
int32_t _LoadFileRAtomTimelinesBlock(_StreamRec& stream, int32_t fileIndex, const uint8_t blockHeader[20]);
int32_t _LoadFileRAtomTimelineStates(_StreamRec& stream, int32_t fileIndex, int32_t timeline, uint32_t stateCount);
int32_t _LoadFileRAtomStatesData(_StreamRec& stream, int32_t fileIndex, const uint8_t blockHeader[20],
                                 uint32_t sibIdxMode);
int32_t _LoadRAtomStateTSegmData(_StreamRec& stream, int32_t fileIndex, int32_t timeline, int32_t state,
                                 uint32_t sibIdxMode);
int32_t _LoadRAtomStateGChunkData(_StreamRec& stream, int32_t fileIndex, int32_t timeline, int32_t state,
                                  uint32_t sibIdxMode);
int32_t _SeekAndLoadRAtomStateData(_StreamRec& stream, int32_t fileIndex, int32_t timeline, int32_t state,
                                   bool checkItemHeader, uint32_t sibIdxMode);
// Leaves decodedSize decoded bytes at the start of the stream's I/O buffer.
int32_t _LoadDecodeData(_StreamRec& stream, int32_t fileIndex, uint32_t encoding, int64_t encodedSize,
                        int64_t decodedSize);
int32_t _LoadData(_StreamRec& stream, int32_t fileIndex, int64_t size, int64_t offsetInBuffer);
int32_t _CheckRAtomStateHeaderConsistency(_StreamRec& stream, const _RAtomStateRec& present, int32_t fileIndex,
                                          const uint8_t stateHeader[52]);

int32_t _WriteFileRAtomTimelines(_StreamRec& stream, int32_t fileIndex, bool close);
int32_t _WriteFileRAtomTimelinesBlock(_StreamRec& stream, int32_t fileIndex, int32_t blockNumber,
                                      uint32_t& nextTimeline, int64_t dataOffsetShift);
int32_t _WriteFileRAtomTimelinesBlockRAtomStates(_StreamRec& stream, int32_t fileIndex, int32_t blockNumber,
                                                 const uint32_t* timelines, uint32_t count, int64_t dataOffsetShift);
// Moves the bytes from position on size bytes further, back to front in
// pieces of chunk bytes; the bytes moved or -1.
int64_t MakeSpace(_FileRec& rec, int64_t position, int64_t size, int64_t chunk);
// Items written, with the record's position and statistics kept.
size_t WriteFile(_FileRec& rec, const void* data, size_t itemSize, size_t itemCount);

} // namespace KERendVolume
