// Fuzzes the block reader with what a broken or hostile writer may leave: a real block of three
// frames and its companion, written by a writer, then bytes of either overwritten as the input
// says. The reader opens it and reads every slot, its records, the newest frame and the state:
// whatever the bytes, it refuses with a reason or reads within the block, and a frame it calls
// whole has the size of the geometry it gives.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraBlockFormat.h"
#include "CameraBuffer.h"
#include "FuzzSupport.h"
#include "TestSupport.h"
#include "Win32.h"

namespace {

constexpr int kWidth = 8;
constexpr int kHeight = 4;
constexpr int kChannels = 1;
constexpr int kSlots = 3;
constexpr std::size_t kFrameBytes = kWidth * kHeight * kChannels;

// A mapping of a block or companion, read-write, as a hostile writer holds it. One thread.
class Mapping {
public:
    explicit Mapping(const std::string& name)
    {
        m_hMapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
        FUZZ_CHECK(m_hMapping != nullptr);
        m_pData = static_cast<unsigned char*>(MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        FUZZ_CHECK(m_pData != nullptr);
    }
    ~Mapping()
    {
        UnmapViewOfFile(m_pData);
        CloseHandle(m_hMapping);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    unsigned char* Data() const { return m_pData; }

private:
    HANDLE m_hMapping = nullptr;
    unsigned char* m_pData = nullptr;
};

// The block as its writer left it, and the bytes to put back before every input.
struct Rig {
    Rig() : base(camctl_test::UniqueName("fzread")), block(CameraBlockName(base, 0))
    {
        FUZZ_CHECK(writer.CreateBuffer(kWidth, kHeight, kChannels, kSlots, CString(base.c_str()), 1) == 1);
        FUZZ_CHECK(writer.ClaimWriter(0, "mono8") == 1);
        writer.BeginAcquisition(0, 1, 0);
        for (int slot = 0; slot < kSlots; ++slot) {
            std::memset(writer.BeginFrame(0, slot), slot + 1, kFrameBytes);
            writer.PublishFrame(0, slot, 1, 0, CCameraFrameStamp());
            writer.WakeReaders(0);
        }
        blockMap = new Mapping(block);
        companionMap = new Mapping(CameraCompanionName(block));
        blockBytes.assign(blockMap->Data(), blockMap->Data() + sizeof(CCameraBufferInfo) + kSlots * kFrameBytes);
        companionBytes.assign(companionMap->Data(), companionMap->Data() + CameraCompanionSize(kSlots));
    }

    std::string base;
    std::string block;
    CCameraBuffer writer;
    Mapping* blockMap = nullptr;  // kept for the process's life, as the writer is
    Mapping* companionMap = nullptr;
    std::vector<unsigned char> blockBytes;
    std::vector<unsigned char> companionBytes;
};

bool KnownResult(int result)
{
    return result == CCameraBlockReader::kWhole || result == CCameraBlockReader::kNoFrame ||
           result == CCameraBlockReader::kTorn || result == CCameraBlockReader::kError ||
           result == CCameraBlockReader::kChanged;
}

// Reads everything a reader reads, with the properties that hold whatever the block holds.
void ReadAll(CCameraBlockReader& reader)
{
    const CCameraBlockGeometry& geometry = reader.GetGeometry();
    const std::size_t frameBytes = static_cast<std::size_t>(geometry.m_nFrameBytes);
    FUZZ_CHECK(geometry.m_nSlots >= 1 && frameBytes >= 1);
    FUZZ_CHECK(frameBytes == static_cast<std::size_t>(geometry.m_nWidth) *
                                 static_cast<std::size_t>(geometry.m_nHeight) *
                                 static_cast<std::size_t>(geometry.m_nBytesPerPixel));
    FUZZ_CHECK(sizeof(CCameraBufferInfo) + static_cast<std::size_t>(geometry.m_nSlots) * frameBytes <=
               reader.GetSize());
    std::vector<unsigned char> frame(frameBytes);
    CCameraFrameRecord record;
    for (int slot = -1; slot <= kSlots; ++slot) {
        FUZZ_CHECK(KnownResult(reader.LoadRecord(slot, &record)));
        const int result = reader.ReadFrame(slot, frame.data(), frame.size(), &record);
        FUZZ_CHECK(KnownResult(result));
        // The geometry may have been taken anew: a copy is never larger than the memory given.
        frame.resize(static_cast<std::size_t>(reader.GetGeometry().m_nFrameBytes));
    }
    FUZZ_CHECK(KnownResult(reader.ReadNewest(frame.data(), frame.size(), &record, 2)));
    reader.LoadHeader();
    reader.LoadState();
    reader.WaitForFrame(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Rig rig;
    std::memcpy(rig.blockMap->Data(), rig.blockBytes.data(), rig.blockBytes.size());
    std::memcpy(rig.companionMap->Data(), rig.companionBytes.data(), rig.companionBytes.size());

    // The input: patches, each a byte that picks the block (odd) or the companion (even), an offset
    // within it and up to eight bytes to put there.
    fuzz::Input input(data, size);
    while (!input.Empty()) {
        const bool header = (input.Byte() & 1) != 0;
        std::vector<unsigned char>& bytes = header ? rig.blockBytes : rig.companionBytes;
        unsigned char* const target = header ? rig.blockMap->Data() : rig.companionMap->Data();
        const std::size_t offset = (input.Byte() | static_cast<std::size_t>(input.Byte()) << 8) % bytes.size();
        const std::size_t count = 1 + input.Below(8);
        for (std::size_t i = 0; i < count && offset + i < bytes.size(); ++i) {
            target[offset + i] = input.Byte();
        }
    }

    CCameraBlockReader reader;
    if (reader.Open(rig.block.c_str()) != 1) {
        FUZZ_CHECK(!reader.IsOpen());
        FUZZ_CHECK(reader.GetReason()[0] != '\0');
        return 0;
    }
    ReadAll(reader);
    return 0;
}
