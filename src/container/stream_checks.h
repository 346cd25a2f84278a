// What a container's records claim, checked against each other, against the source's kept header
// and against each stream's own coded header before a decoded byte is placed: a record that no
// writer makes would otherwise place samples outside the volume or leave parts of it unwritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv3/zv3.h"
#include "zv3_container.h"

// The most bytes of one volume that a decompression holds.
constexpr uint64_t VOLUME_LIMIT = uint64_t(4) << 30;

// Refuses (naming `file`) a source whose type, sizes or kept header disagree, a volume beyond
// VOLUME_LIMIT, and streams that do not cover every slice of every volume exactly once, in order
// (groups of volumes, within VOLUME_LIMIT, whose streams hold their slices in turn), with layouts
// that the format codes and the coded sizes that their frames pad to.
void Check_Layout(const Container_Metadata& m, const std::string& file);

// Refuses a stream whose coded header is not the one its record describes.
void Check_Stream_Header(const Stream_Record& r, const zv3::Header& h, size_t index, const std::string& file);

// The CRC-32 of a stream's slab in the stored bytes of its volume.
uint32_t Slab_Crc(const Source_Info& source, const Stream_Record& r, const std::vector<uint8_t>& volume);
// Refuses a stream coded losslessly and decoded whole (its `budget` beyond its length, or none: the
// largest long) whose slab in the stored bytes of its volume does not give the source's CRC-32
// recorded with it; `what` names the stream in the message.
void Check_Slab_Crc(const Source_Info& source, const Stream_Record& r, long budget, const std::vector<uint8_t>& volume,
                    const std::string& what);
