// A PNG encoder without outside libraries: the image data goes into uncompressed ("stored")
// deflate blocks, so the file is valid PNG, only larger than a compressed one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "ImageWriters.h"

namespace zeqimage {
namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Running CRC-32 as PNG chunks use it: start with 0xFFFFFFFF, finish by inverting.
std::uint32_t UpdateCrc(std::uint32_t crc, const unsigned char* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        crc = kCrcTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

void PutU32BigEndian(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

bool WriteChunk(std::FILE* file, const char* type, const unsigned char* data, std::size_t length)
{
    unsigned char head[8];
    PutU32BigEndian(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = UpdateCrc(0xFFFFFFFFu, head + 4, 4);
    crc = UpdateCrc(crc, data, length) ^ 0xFFFFFFFFu;
    unsigned char tail[4];
    PutU32BigEndian(tail, crc);
    return std::fwrite(head, 1, 8, file) == 8 && (length == 0 || std::fwrite(data, 1, length, file) == length) &&
           std::fwrite(tail, 1, 4, file) == 4;
}

constexpr std::size_t kMaxStoredBlock = 65535;
constexpr std::size_t kChunkCapacity = 16 * (kMaxStoredBlock + 5);
constexpr std::uint32_t kAdlerModulus = 65521;
constexpr std::size_t kAdlerRun = 5552;  // the longest run before the sums may overflow 32 bits

// Packs the filtered scanlines into a zlib stream of stored blocks and the stream into IDAT
// chunks of at most kChunkCapacity bytes. Used by one call of WritePngStored.
class CStoredZlibStream {
public:
    explicit CStoredZlibStream(std::FILE* file) : m_pFile(file) {}

    bool Allocate()
    {
        m_pBlock.reset(new (std::nothrow) unsigned char[kMaxStoredBlock]);
        m_pChunk.reset(new (std::nothrow) unsigned char[kChunkCapacity]);
        if (!m_pBlock || !m_pChunk) {
            return false;
        }
        const unsigned char zlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, no dictionary
        return Emit(zlibHeader, 2);
    }

    bool Put(const unsigned char* data, std::size_t length)
    {
        UpdateAdler(data, length);
        while (length > 0) {
            const std::size_t take = std::min(length, kMaxStoredBlock - m_nBlockFill);
            std::memcpy(m_pBlock.get() + m_nBlockFill, data, take);
            m_nBlockFill += take;
            data += take;
            length -= take;
            if (m_nBlockFill == kMaxStoredBlock && !EmitBlock(false)) {
                return false;
            }
        }
        return true;
    }

    // The last (possibly empty) block, the Adler-32 of all data, and the last IDAT chunk.
    bool Finish()
    {
        if (!EmitBlock(true)) {
            return false;
        }
        unsigned char adler[4];
        PutU32BigEndian(adler, (m_nAdlerB << 16) | m_nAdlerA);
        return Emit(adler, 4) && FlushChunk();
    }

private:
    void UpdateAdler(const unsigned char* data, std::size_t length)
    {
        while (length > 0) {
            const std::size_t run = std::min(length, kAdlerRun);
            for (std::size_t i = 0; i < run; ++i) {
                m_nAdlerA += data[i];
                m_nAdlerB += m_nAdlerA;
            }
            m_nAdlerA %= kAdlerModulus;
            m_nAdlerB %= kAdlerModulus;
            data += run;
            length -= run;
        }
    }

    bool EmitBlock(bool final)
    {
        const std::uint32_t length = static_cast<std::uint32_t>(m_nBlockFill);
        const std::uint32_t inverse = ~length & 0xFFFFu;
        const unsigned char head[5] = {static_cast<unsigned char>(final ? 1 : 0),  // BFINAL, BTYPE 00 (stored)
                                       static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(inverse), static_cast<unsigned char>(inverse >> 8)};
        m_nBlockFill = 0;
        return Emit(head, 5) && Emit(m_pBlock.get(), length);
    }

    bool Emit(const unsigned char* data, std::size_t length)
    {
        while (length > 0) {
            if (m_nChunkFill == kChunkCapacity && !FlushChunk()) {
                return false;
            }
            const std::size_t take = std::min(length, kChunkCapacity - m_nChunkFill);
            std::memcpy(m_pChunk.get() + m_nChunkFill, data, take);
            m_nChunkFill += take;
            data += take;
            length -= take;
        }
        return true;
    }

    bool FlushChunk()
    {
        const bool ok = WriteChunk(m_pFile, "IDAT", m_pChunk.get(), m_nChunkFill);
        m_nChunkFill = 0;
        return ok;
    }

    std::FILE* m_pFile;
    std::unique_ptr<unsigned char[]> m_pBlock;
    std::unique_ptr<unsigned char[]> m_pChunk;
    std::size_t m_nBlockFill = 0;
    std::size_t m_nChunkFill = 0;
    std::uint32_t m_nAdlerA = 1;
    std::uint32_t m_nAdlerB = 0;
};

}  // namespace

bool WritePngStored(const ImageView& image, std::FILE* file)
{
    // Colour type (grey 0, RGB 2, RGBA 6) and bit depth by bytes per pixel; 0 depth: no PNG
    // holds such pixels.
    static const unsigned char kColourType[9] = {0, 0, 0, 2, 6, 0, 2, 0, 6};
    static const unsigned char kBitDepth[9] = {0, 8, 16, 8, 8, 0, 16, 0, 16};
    if (image.channels < 1 || image.channels > 8 || kBitDepth[image.channels] == 0) {
        return false;
    }
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char header[13];
    PutU32BigEndian(header, static_cast<std::uint32_t>(image.width));
    PutU32BigEndian(header + 4, static_cast<std::uint32_t>(image.height));
    header[8] = kBitDepth[image.channels];
    header[9] = kColourType[image.channels];
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering (every row uses filter type 0)
    header[12] = 0;  // not interlaced
    if (std::fwrite(kSignature, 1, 8, file) != 8 || !WriteChunk(file, "IHDR", header, sizeof header)) {
        return false;
    }

    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t channels = static_cast<std::size_t>(image.channels);
    const std::size_t rowBytes = width * channels;
    std::unique_ptr<unsigned char[]> line(new (std::nothrow) unsigned char[rowBytes + 1]);
    CStoredZlibStream stream(file);
    if (!line || !stream.Allocate()) {
        return false;
    }
    line[0] = 0;  // filter type None
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* in = image.pixels + static_cast<std::size_t>(y) * rowBytes;
        unsigned char* out = line.get() + 1;
        switch (image.channels) {
            case 1:
                std::memcpy(out, in, rowBytes);
                break;
            case 2:  // little-endian in memory, big-endian in PNG
                for (std::size_t i = 0; i < rowBytes; i += 2) {
                    out[i] = in[i + 1];
                    out[i + 1] = in[i];
                }
                break;
            case 6:
            case 8:  // 16-bit blue, green, red (, alpha), little-endian; red, green, blue (, alpha), big-endian
                for (std::size_t i = 0; i < rowBytes; i += channels) {
                    for (std::size_t s = 0; s < 3; ++s) {
                        out[i + 2 * s] = in[i + 2 * (2 - s) + 1];
                        out[i + 2 * s + 1] = in[i + 2 * (2 - s)];
                    }
                    if (channels == 8) {
                        out[i + 6] = in[i + 7];
                        out[i + 7] = in[i + 6];
                    }
                }
                break;
            default:  // blue, green, red (, alpha) in memory; red, green, blue (, alpha) in PNG
                for (std::size_t i = 0; i < rowBytes; i += channels) {
                    out[i] = in[i + 2];
                    out[i + 1] = in[i + 1];
                    out[i + 2] = in[i];
                    if (channels == 4) {
                        out[i + 3] = in[i + 3];
                    }
                }
                break;
        }
        if (!stream.Put(line.get(), rowBytes + 1)) {
            return false;
        }
    }
    return stream.Finish() && WriteChunk(file, "IEND", nullptr, 0);
}

}  // namespace zeqimage
