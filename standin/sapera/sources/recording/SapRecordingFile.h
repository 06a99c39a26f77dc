// SapRecordingFile: a recording that camrec wrote, read with a parser of its own (no libtiff), for playback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The file: a little-endian BigTIFF whose page n is frame n, one uncompressed strip each, with
// the frame's record as JSON in the page's ImageDescription and, in page 0's, what the recording
// holds (tools/camrec/README.md gives the layout). Open reads every directory and record, and
// checks each offset and length against the file's size before it is used: a file that is not a
// recording, whose pages disagree, whose directories point outside it or loop, or that claims
// more than a frame may hold is refused with the reason, without allocating what it claims. A
// file cut short (a recorder that was killed) gives the pages before the cut; one cut before its
// first page ended is refused.
//
// Threads: Open on one thread; then ReadFrame and ReadFrameAligned from any threads at once (into
// memory of their own), the rest from any.
class SapRecordingFile {
public:
    // A page: where its pixels lie, and the record of its frame.
    struct Page {
        std::uint64_t m_nOffset = 0;
        std::uint64_t m_nSequence = 0;
        std::uint64_t m_nMissed = 0;  // by the recorder, up to this frame
        std::uint64_t m_nReceiveTime = 0;
        std::uint64_t m_nCameraTimestamp = 0;
        std::uint64_t m_nCameraFrameId = 0;
    };

    SapRecordingFile();
    ~SapRecordingFile();
    SapRecordingFile(const SapRecordingFile&) = delete;
    SapRecordingFile& operator=(const SapRecordingFile&) = delete;

    bool Open(const std::string& path, std::string& error);

    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }
    int GetBytesPerPixel() const { return m_nBytesPerPixel; }
    int GetPixelDepth() const { return m_nBits; }
    // The block's format the frames were recorded in: mono8, mono16, bgr8, bgra8, bayer_rg8 ...
    const std::string& GetFormat() const { return m_strFormat; }
    std::size_t GetFrameBytes() const { return m_nFrameBytes; }
    const std::vector<Page>& GetPages() const { return m_Pages; }
    bool IsComplete() const { return m_bComplete; }

    // Copies page index's frame into destination (frame bytes) in the block's own layout (RGB
    // back to BGR): false with the reason.
    bool ReadFrame(std::size_t index, unsigned char* destination, std::string& error);

    // Reads are made of whole blocks of kAlignment bytes at aligned offsets into aligned memory,
    // so that the platform may read past its cache (SapRecordingFile_posix.cpp: O_DIRECT).
    static constexpr std::size_t kAlignment = 4096;
    // The bytes of memory an aligned read of one page needs: its frame and the blocks it touches.
    std::size_t GetAlignedSpan() const;
    // Reads page index with one aligned read into buffer (kAlignment-aligned, GetAlignedSpan
    // bytes) and puts it in the block's own layout: frame points at its pixels inside buffer.
    // False with the reason (the file shrank, an I/O error).
    bool ReadFrameAligned(std::size_t index, unsigned char* buffer, unsigned char*& frame, std::string& error);

    // The platform's file, read at an offset (SapRecordingFile_posix.cpp, _windows.cpp), from any
    // thread (the read-ahead reads from several at once).
    class Reader {
    public:
        virtual ~Reader() = default;
        // Reads bytes at offset: the bytes read (fewer at the end of the file), -1 on an error.
        virtual long long ReadAt(std::uint64_t offset, void* data, std::size_t bytes) = 0;
        // The same for an offset, a count and memory aligned to kAlignment, read once and in order
        // (a playback): past the system's cache where the platform can; ReadAt elsewhere.
        virtual long long ReadAligned(std::uint64_t offset, void* data, std::size_t bytes)
        {
            return ReadAt(offset, data, bytes);
        }
        virtual std::uint64_t Size() const = 0;
        // The file at path, or null with the reason.
        static std::unique_ptr<Reader> Open(const std::string& path, std::string& error);
    };

private:
    bool ReadExactly(std::uint64_t offset, void* data, std::size_t bytes);
    bool ParsePage(std::uint64_t offset, std::size_t index, std::uint64_t& next, bool& cut, std::string& error);
    void SwapRedBlue(unsigned char* frame) const;

    std::unique_ptr<Reader> m_pReader;
    std::string m_strPath;
    std::uint64_t m_nSize = 0;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerPixel = 0;
    int m_nBits = 8;
    int m_nSamples = 1;
    std::size_t m_nFrameBytes = 0;
    std::string m_strFormat;
    bool m_bSwapRedBlue = false;
    bool m_bComplete = true;
    std::vector<Page> m_Pages;
};
