// CTiffRecording: one recording file, a BigTIFF of one uncompressed page per frame, written through libtiff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DirectFile.h"

struct tiff;

// What a recording holds, said by its first page.
struct CRecordingHeader {
    std::string m_strBlock;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerPixel = 0;
    int m_nSlots = 0;
    std::string m_strFormat;  // the block's: mono8, mono16, bgr8, bgra8, bayer_rg8 ...
    int m_nCameraIndex = 0;
    std::uint64_t m_nStartTime = 0;  // ns since 1970
    bool m_bKeepLast = false;
    double m_dKeepLastSeconds = 0.0;
};

// One frame's record, as its page carries it.
struct CPageRecord {
    std::uint64_t m_nSequence = 0;
    std::uint32_t m_nAcquisition = 0;
    std::uint64_t m_nReceiveTime = 0;
    std::uint64_t m_nCameraTimestamp = 0;
    std::uint64_t m_nCameraFrameId = 0;
    std::uint64_t m_nTrigger = 0;  // the writer's software trigger that made it; 0 when not its own
    std::uint64_t m_nMissed = 0;   // frames the recorder missed since its start, up to this one
    std::uint64_t m_nDropped = 0;  // frames the camera dropped since the recorder's start
};

// How a recording ended, said by its first page when it is finished.
struct CRecordingEnd {
    std::uint64_t m_nMissed = 0;
    std::uint64_t m_nDropped = 0;
    std::uint64_t m_nDiscarded = 0;  // loop recording: frames recorded, then let go as too old
    std::uint64_t m_nStopTime = 0;
    std::string m_strStoppedBy;  // "frames", "seconds", "signal", "writer", "geometry", "error: ..."
};

// The file: a little-endian BigTIFF whose page n is frame n, one strip of the block's bytes in
// its pixel layout (mono8 and Bayer as 8-bit grey, mono16 as 16-bit grey, bgr8 and bgra8 as RGB
// and RGBA with red first), with the frame's record as JSON in its ImageDescription, padded with
// spaces to kDescriptionBytes so that every page has the same size: the frames lie at one stride.
// Page 0's description also tells what the recording holds, and its "end" is rewritten when the
// file is finished. Every page also counts the frames missed and dropped up to it, so that a file
// that was never finished (the recorder killed, the disk full) still tells them.
//
// Threads: one thread (the block's recorder) uses a recording; its file has a writer thread.
class CTiffRecording {
public:
    static constexpr std::size_t kDescriptionBytes = 1024;

    CTiffRecording();
    ~CTiffRecording();
    CTiffRecording(const CTiffRecording&) = delete;
    CTiffRecording& operator=(const CTiffRecording&) = delete;

    // Creates the file (see CDirectFile::Create). False with the reason: a format it cannot
    // store, a file that exists, memory.
    bool Create(const std::string& path, const CRecordingHeader& header, bool replace, bool direct, std::string& error);

    std::size_t FrameBytes() const { return m_nFrameBytes; }
    // Where the next frame's bytes go (the block's own layout): valid until WritePage. Null after
    // a failure.
    unsigned char* FrameDestination();
    // Writes the frame put at FrameDestination as the next page: false after a failure (GetReason).
    bool WritePage(const CPageRecord& record);

    // Ends the file: writes what is left, the end into page 0, and makes it durable. After a
    // failure it keeps the pages that reached the disk whole and marks the file so. False with
    // the reason.
    bool Finish(const CRecordingEnd& end);

    std::uint64_t GetPages() const { return m_Pages.size(); }
    std::uint64_t GetBytes() const { return m_File.Size(); }
    bool Failed() const { return m_bFailed || m_File.Failed(); }
    int FailedErrno() const { return m_File.FailedErrno(); }
    std::string GetReason() const;
    const std::string& GetPath() const { return m_strPath; }
    std::uint64_t GetOutsideAccesses() const { return m_File.GetOutsideAccesses(); }
    bool IsDirect() const { return m_File.IsDirect(); }

    // libtiff's procedures and its messages.
    CDirectFile& File() { return m_File; }
    void SetTiffMessage(const char* text);

private:
    struct Page {
        std::uint64_t m_nNextField;  // where its IFD's next-IFD offset lies
        std::uint64_t m_nEnd;        // the file's end after it
    };

    std::string Description(const CPageRecord& record, const CRecordingEnd* end) const;
    bool Fail(const std::string& reason);
    bool ReadU64(std::uint64_t offset, std::uint64_t& value);

    CDirectFile m_File;
    tiff* m_pTiff = nullptr;
    CRecordingHeader m_Header;
    std::string m_strPath;
    std::size_t m_nFrameBytes = 0;
    int m_nSamples = 1;
    int m_nBits = 8;
    bool m_bSwapRedBlue = false;
    bool m_bFailed = false;
    std::string m_strReason;
    std::string m_strTiffMessage;
    std::vector<Page> m_Pages;
    std::uint64_t m_nNextField = 8;          // the header's first-IFD offset, then the last IFD's next
    std::uint64_t m_nDescriptionOffset = 0;  // page 0's description in the file
    CPageRecord m_FirstRecord;
    std::string m_strWatch;  // page 0's description while its directory is written
};
