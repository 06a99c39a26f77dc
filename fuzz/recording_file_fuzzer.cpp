// Fuzzes the recording reader that plays camrec's files back with arbitrary file contents. A
// refused file gives a reason; an accepted one has a geometry whose frames lie inside the file,
// and every page it lists reads back, with the plain and the aligned read giving the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "FuzzSupport.h"
#include "SapRecordingFile.h"

namespace {

struct FreeAligned {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(SapRecordingFile::kAlignment)); }
};

// Pages read back per input: enough to reach every kind of page, few enough to stay fast.
constexpr std::size_t kPagesRead = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz::ScratchFile scratch("recfile", ".tif");
    const std::string& path = scratch.Write(data, size);

    SapRecordingFile file;
    std::string error;
    if (!file.Open(path, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::uint64_t width = static_cast<std::uint64_t>(file.GetWidth());
    const std::uint64_t height = static_cast<std::uint64_t>(file.GetHeight());
    const std::uint64_t bytesPerPixel = static_cast<std::uint64_t>(file.GetBytesPerPixel());
    FUZZ_CHECK(file.GetWidth() >= 1 && file.GetHeight() >= 1 && file.GetBytesPerPixel() >= 1);
    FUZZ_CHECK(width * height * bytesPerPixel == file.GetFrameBytes());
    FUZZ_CHECK(!file.GetFormat().empty());
    // Nothing is taken on the file's word: every frame it lists lies inside it.
    const std::size_t frameBytes = file.GetFrameBytes();
    FUZZ_CHECK(frameBytes <= size);
    FUZZ_CHECK(!file.GetPages().empty());
    for (const SapRecordingFile::Page& page : file.GetPages()) {
        FUZZ_CHECK(page.m_nOffset <= size && frameBytes <= size - page.m_nOffset);
    }
    const std::size_t span = file.GetAlignedSpan();
    FUZZ_CHECK(span >= frameBytes && span <= frameBytes + 2 * SapRecordingFile::kAlignment);

    std::unique_ptr<unsigned char[]> plain(new unsigned char[frameBytes]);
    std::unique_ptr<unsigned char, FreeAligned> aligned(
        static_cast<unsigned char*>(::operator new[](span, std::align_val_t(SapRecordingFile::kAlignment))));
    const std::size_t pages = std::min(file.GetPages().size(), kPagesRead);
    for (std::size_t i = 0; i < pages; ++i) {
        std::string reason;
        FUZZ_CHECK(file.ReadFrame(i, plain.get(), reason));
        unsigned char* frame = nullptr;
        FUZZ_CHECK(file.ReadFrameAligned(i, aligned.get(), frame, reason));
        FUZZ_CHECK(frame >= aligned.get() && frame + frameBytes <= aligned.get() + span);
        FUZZ_CHECK(std::memcmp(frame, plain.get(), frameBytes) == 0);
    }
    // A page that is not there is refused, not read.
    std::string reason;
    FUZZ_CHECK(!file.ReadFrame(file.GetPages().size(), plain.get(), reason) && !reason.empty());
    return 0;
}
