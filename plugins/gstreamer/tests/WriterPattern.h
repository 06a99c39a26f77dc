// The pixels camctlsrc_writer puts into a frame, for the tests that check what the element delivers.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte index of the frame with that sequence number: every frame of 256 in a row differs from the
// others at every byte, and neighbouring bytes differ.
inline unsigned char WriterPatternByte(std::uint64_t sequence, std::size_t index)
{
    return static_cast<unsigned char>((index * 7u + sequence * 31u) & 0xFFu);
}
