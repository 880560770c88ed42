// One entry for the fuzz target of the asset layer's readers of outside data: the bytes
// are read as a sidecar (binary and XML) and as an "assets.list" text. Never throws.
// A second entry feeds the asset transfer's message reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ke {

void FuzzAssetReaders(const uint8_t* data, size_t size);

// The sidecar round trip: the bytes are read as a sidecar (either form); what reads is
// written in the binary form and in the XML form and each must read back as the same
// record. Returns what broke, null when every property held. Never throws.
const char* FuzzSidecarRoundTrip(const uint8_t* data, size_t size);

// The transfer message reader: the bytes are a run of messages, each a u16 length and
// that many bytes (the first byte picks the peer's access), handed to one client-side
// and one server-side sync, each answering after every message. With no asset source
// in the process nothing is stored. Never throws.
void FuzzAssetSyncReader(const uint8_t* data, size_t size);

} // namespace ke
