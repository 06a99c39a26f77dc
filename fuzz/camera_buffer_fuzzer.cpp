// Fuzzes CCameraBuffer with random sequences of its operations and random arguments, on two frame
// buffers that may share block names, against a model of what each operation must do: which
// blocks exist and hold which bytes, who holds them, what every getter gives, which semaphore is
// taken. After every operation the frame buffers must agree with the model byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CameraBlockFormat.h"
#include "CameraBuffer.h"
#include "FuzzSupport.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSizeLimit = 0xFFFFFFFFull;  // blocks and companions of this size and above are refused
constexpr std::uint64_t kCompanionHeader = 128;      // then one record per slot
constexpr std::uint64_t kSlotRecord = 64;
constexpr std::uint64_t kLargestTried = 1u << 16;  // larger creations are left out, to stay fast
// Companions of more slots than the largest block has bytes are left out too: the memory behind a
// companion is reserved when it is made.
constexpr std::uint64_t kLargestCompanionTried = kCompanionHeader + kSlotRecord * kLargestTried;
// Creation mostly draws 0 to 4 scans, and Verify looks at scans 0 to 4 inclusive, so scan 4 is
// always at or past the end of what a frame buffer holds.
constexpr int kMostScansTried = 4;
constexpr std::size_t kLongestName = 253;  // what one shared-memory name may hold

// A block as the model has it: its bytes, the size of its companion (made with it, by the same
// creation) and how many frame buffers hold it.
struct Block {
    Bytes bytes;
    std::uint64_t companionSize = 0;
    int holders = 0;
};

// What one frame buffer must look like.
struct Expected {
    // Starts at 1 because Verify also runs on a frame buffer that has never been created. Release
    // leaves it alone, so it may be above Count().
    int scanCount = 1;
    int width = 0;
    int height = 0;
    int channels = 0;
    int frames = 0;
    int frameSize = 0;
    std::uint64_t blockSize = 0;
    std::vector<std::string> names;  // the blocks held, by scan
    // Kept per frame buffer, not per block: when both hold the same block, taking the semaphore
    // through one leaves the other's flag as it was.
    std::vector<bool> taken;         // their semaphores

    int Count() const { return static_cast<int>(names.size()); }
    // The accessors without semaphore want the scan below the scan count, with the blocks held;
    // the semaphore operations want it below the count of blocks held.
    bool Holds(int scan) const { return scan >= 0 && scan < scanCount && scan < Count(); }
    bool HoldsSemaphore(int scan) const { return scan >= 0 && scan < Count(); }
};

// The state of a frame buffer's semaphore through a pointer to the protected member: 1 free,
// 0 taken, -1 none.
struct Internals : CCameraBuffer {
    // Finds the state by trying to take the semaphore, and leaves it as it was found. A scan
    // outside the table gives -1, as does an empty table or entry.
    static int SemaphoreState(CCameraBuffer& buffer, int scan)
    {
        // A protected member may be named through the derived class, and the resulting pointer to
        // member then works on any CCameraBuffer. Writing buffer.m_ppSync here would not compile.
        CSemaphore** CSharedMemory::*table = &Internals::m_ppSync;
        int CSharedMemory::*count = &Internals::m_nCount;
        if (scan < 0 || scan >= buffer.*count || buffer.*table == nullptr || (buffer.*table)[scan] == nullptr) {
            return -1;
        }
        CSemaphore* semaphore = (buffer.*table)[scan];
        if (!semaphore->Lock(0)) {
            return 0;
        }
        // The probe took a free semaphore, so it must give it back; otherwise the next operation
        // that waits on it would hang.
        semaphore->Unlock();
        return 1;
    }
};

// Expects the full block name with its scan suffix, so the suffix counts towards the length limit.
bool ValidName(const std::string& name)
{
    return !name.empty() && name.size() <= kLongestName && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

class World {
public:
    explicit World(fuzz::Input& input) : m_Input(input), m_strBase(camctl_test::UniqueName("fzbuf")) {}

    void Run()
    {
        // Stops when the input runs out or after 256 steps. A step that uses up the input midway
        // finishes with zeros for its remaining choices.
        for (int step = 0; step < 256 && !m_Input.Empty(); ++step) {
            const int which = m_Input.Byte() & 1;
            Step(m_Buffers[which], m_Expected[which]);
            Verify();
        }
    }

private:
    void Step(CCameraBuffer& buffer, Expected& expected)
    {
        // Values 7, 8 and 9 all lead to SetData, so frame writes come up more often than the other
        // operations.
        switch (m_Input.Below(10)) {
            case 0:
                Create(buffer, expected);
                break;
            case 1:
                buffer.DeleteBuffer();
                // Only the blocks go: the geometry and scan count stay in the model, and Verify
                // expects the getters to keep reporting them.
                Release(expected);
                break;
            case 2: {
                const int scan = m_Input.Int(5);
                const int result = buffer.ClearBuffer(scan);
                FUZZ_CHECK(result == (expected.Holds(scan) ? 1 : 0));
                if (result == 1) {
                    // Clearing covers this frame buffer's own frames and leaves the header and any
                    // longer tail of a shared block. A negative frame count is held only with
                    // frame size 0, so the unsigned product is then 0.
                    const std::uint32_t bytes =
                        static_cast<std::uint32_t>(expected.frames) * static_cast<std::uint32_t>(expected.frameSize);
                    Bytes& block = m_Blocks[expected.names[scan]].bytes;
                    std::memset(block.data() + 16, 0, bytes);
                }
                break;
            }
            case 3:
                Accessors(buffer, expected);
                break;
            case 4:
                WaitingRead(buffer, expected);
                break;
            case 5: {
                const int scan = m_Input.Int(5);
                if (m_Input.Byte() & 1) {
                    if (expected.HoldsSemaphore(scan) && expected.taken[scan]) {
                        break;  // would wait for a release that nobody makes
                    }
                    FUZZ_CHECK(buffer.Lock(scan) == expected.HoldsSemaphore(scan));
                    if (expected.HoldsSemaphore(scan)) {
                        expected.taken[scan] = true;
                    }
                } else {
                    // Unlocking a semaphore that is already free also counts as success and must
                    // leave it free, so this call needs no check of taken.
                    FUZZ_CHECK(buffer.Unlock(scan) == (expected.HoldsSemaphore(scan) ? 1 : 0));
                    if (expected.HoldsSemaphore(scan)) {
                        expected.taken[scan] = false;
                    }
                }
                break;
            }
            case 6:
                SetInfo(buffer, expected);
                break;
            default:
                SetData(buffer, expected);
                break;
        }
    }

    void Create(CCameraBuffer& buffer, Expected& expected)
    {
        const int width = m_Input.Int(9);
        const int height = m_Input.Int(9);
        const int channels = m_Input.Int(5);
        const int frames = m_Input.Int(9);
        const int scans = m_Input.Int(kMostScansTried + 1);
        std::string base = m_strBase;
        switch (m_Input.Below(6)) {
            case 0:
                base += "_other";
                break;
            case 1:
                base += "/x";
                break;
            case 2:
                base += "..";
                break;
            case 3:
                base += std::string(260, 'n');
                break;
            default:
                break;  // the name both frame buffers share
        }

        // What must happen, worked out before the call.
        const std::int64_t area = static_cast<std::int64_t>(width) * height;
        const std::int64_t frameBytes =
            width < 0 || height < 0 || channels < 0 || area > INT32_MAX || area * channels > INT32_MAX
                ? -1
                : area * channels;
        const int frameSize = frameBytes < 0 ? 0 : static_cast<int>(frameBytes);
        const std::uint64_t blockSize = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(frames) * static_cast<std::int64_t>(static_cast<std::uint32_t>(frameSize)) + 16);
        const bool negativeFrames = frames < 0 && frameSize > 0;
        // The companion beside each block: a header and one record per slot, under the same limit
        // (many slots of empty frames make a tiny block and a companion too large for it).
        const std::uint64_t companionSize =
            kCompanionHeader + kSlotRecord * static_cast<std::uint64_t>(frames < 0 ? 0 : frames);
        const bool refusedEarly =
            frameBytes < 0 || scans < 0 || negativeFrames || blockSize >= kSizeLimit || companionSize >= kSizeLimit;
        if (!refusedEarly &&
            (blockSize > kLargestTried || companionSize > kLargestCompanionTried || scans > kMostScansTried)) {
            return;  // would really create that much
        }

        Release(expected);
        expected.width = width;
        expected.height = height;
        expected.channels = channels;
        expected.frames = frames;
        expected.scanCount = scans;
        expected.frameSize = frameSize;
        expected.blockSize = blockSize;
        int result = 0;
        if (!refusedEarly) {
            result = 1;
            for (int scan = 0; scan < scans; ++scan) {
                const std::string name = CameraBlockName(base, scan);
                auto it = m_Blocks.find(name);
                // A block that exists keeps its size and its companion's: both must hold the geometry.
                if (!ValidName(name) || (it != m_Blocks.end() && (it->second.bytes.size() < blockSize ||
                                                                  it->second.companionSize < companionSize))) {
                    Release(expected);
                    result = 0;
                    break;
                }
                if (it == m_Blocks.end()) {
                    it = m_Blocks.emplace(name, Block{Bytes(blockSize, 0), companionSize, 0}).first;
                }
                ++it->second.holders;
                expected.names.push_back(name);
                expected.taken.push_back(false);
            }
        }
        FUZZ_CHECK(buffer.CreateBuffer(width, height, channels, frames, CString(base.c_str()), scans) == result);
        if (refusedEarly) {
            // Refused for the geometry, before any block is made: not for what a system call said.
            const std::string reason = buffer.GetCreateReason();
            FUZZ_CHECK(reason.find("lies outside the block format") != std::string::npos ||
                       reason.find("exceeds the largest block") != std::string::npos);
        }
    }

    // Drops this frame buffer's hold on its blocks. A block ends with its last holder, so creating
    // the name again starts from zeros, whereas a block the other one still holds keeps its bytes.
    void Release(Expected& expected)
    {
        for (const std::string& name : expected.names) {
            auto it = m_Blocks.find(name);
            FUZZ_CHECK(it != m_Blocks.end());
            if (--it->second.holders == 0) {
                m_Blocks.erase(it);
            }
        }
        expected.names.clear();
        expected.taken.clear();
    }

    // These getters must work whether or not the semaphore is taken, and must not change its
    // state. The const and non-const forms have to give the same addresses.
    void Accessors(CCameraBuffer& buffer, Expected& expected)
    {
        const int scan = m_Input.Int(5);
        const int frame = m_Input.Int(10);
        const CCameraBuffer& constant = buffer;
        auto* info = reinterpret_cast<const std::uint8_t*>(buffer.GetBufferInfo(scan));
        FUZZ_CHECK(info == reinterpret_cast<const std::uint8_t*>(constant.GetBufferInfo(scan)));
        FUZZ_CHECK((info != nullptr) == expected.Holds(scan));
        const std::uint8_t* area = buffer.GetBufferData(scan);
        FUZZ_CHECK(area == constant.GetBufferData(scan));
        FUZZ_CHECK(area == (info != nullptr ? info + 16 : nullptr));
        const std::uint8_t* slot = buffer.GetBufferData(scan, frame);
        FUZZ_CHECK(slot == constant.GetBufferData(scan, frame));
        const bool inRange = expected.Holds(scan) && frame >= 0 && frame < expected.frames;
        // With 12-byte frames, frame 2 starts 24 bytes into the data area, 40 from the start of
        // the block. With frame size 0 every valid frame has the same address.
        FUZZ_CHECK(slot ==
                   (inRange ? area + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(expected.frameSize)
                            : nullptr));
    }

    void WaitingRead(CCameraBuffer& buffer, Expected& expected)
    {
        const int scan = m_Input.Int(5);
        const int frame = m_Input.Int(10);
        const bool slotForm = m_Input.Byte() & 1;
        const bool noPlace = m_Input.Below(8) == 0;
        // The form without a frame argument ignores the drawn frame, so an out-of-range value
        // cannot make it fail.
        const bool frameFits = !slotForm || (frame >= 0 && frame < expected.frames);
        const bool succeeds = frameFits && !noPlace && expected.HoldsSemaphore(scan);
        if (succeeds && expected.taken[scan]) {
            return;  // would wait for a release that nobody makes
        }
        std::uint8_t marker = 0;
        // Points at a local marker so that a refused read can be shown to have left the caller's
        // pointer untouched.
        std::uint8_t* out = &marker;
        std::uint8_t** place = noPlace ? nullptr : &out;
        CCameraBufferInfo* header =
            slotForm ? buffer.GetBufferData(scan, frame, place) : buffer.GetBufferData(scan, place);
        if (!succeeds) {
            FUZZ_CHECK(header == nullptr && out == &marker);
            return;
        }
        // A successful read keeps the semaphore, so later waiting reads and writes on this scan
        // are skipped until an unlock or a new creation.
        expected.taken[scan] = true;
        auto* block = reinterpret_cast<std::uint8_t*>(header);
        FUZZ_CHECK(header == buffer.GetBufferInfo(scan));
        FUZZ_CHECK(
            out ==
            block + 16 +
                (slotForm ? static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(expected.frameSize) : 0));
    }

    // A header write needs the semaphore free and must leave it free: taken is not changed here,
    // and Verify checks the real state afterwards.
    void SetInfo(CCameraBuffer& buffer, Expected& expected)
    {
        const int scan = m_Input.Int(5);
        const bool none = m_Input.Below(8) == 0;
        Bytes header = m_Input.Bytes(16);
        const bool succeeds = !none && expected.HoldsSemaphore(scan);
        if (succeeds && expected.taken[scan]) {
            return;
        }
        auto* info = none ? nullptr : reinterpret_cast<CCameraBufferInfo*>(header.data());
        FUZZ_CHECK(buffer.SetBufferInfo(scan, info) == (succeeds ? 1 : 0));
        if (succeeds) {
            std::memcpy(m_Blocks[expected.names[scan]].bytes.data(), header.data(), 16);
        }
    }

    // Aims the length at the edges of the frame size: exact, one over, one under, or freely drawn.
    // As with SetInfo, a successful write leaves the semaphore free.
    void SetData(CCameraBuffer& buffer, Expected& expected)
    {
        const int scan = m_Input.Int(5);
        const int frame = m_Input.Int(10);
        int length = 0;
        switch (m_Input.Below(4)) {
            case 0:
                length = expected.frameSize;
                break;
            case 1:
                // The frame size can be INT32_MAX, for instance with 0 frames, where adding 1
                // would overflow; INT32_MIN stands in as another length to be refused.
                length = expected.frameSize < INT32_MAX ? expected.frameSize + 1 : INT32_MIN;
                break;
            case 2:
                // With frame size 0 this gives -1, which must be refused.
                length = expected.frameSize - 1;
                break;
            default:
                length = m_Input.Int(70);
                break;
        }
        const bool withHeader = m_Input.Byte() & 1;
        const bool noData = m_Input.Below(8) == 0;
        const bool noHeader = withHeader && m_Input.Below(8) == 0;
        Bytes header = m_Input.Bytes(16);
        // Exactly the bytes asked for, so that a read past them shows; never more than a block.
        Bytes data = length > 0 && length <= static_cast<int>(kLargestTried)
                         ? m_Input.Bytes(static_cast<std::size_t>(length))
                         : Bytes(1, 0x5A);
        const bool succeeds = frame >= 0 && frame < expected.frames && length >= 0 && length <= expected.frameSize &&
                              !noData && !noHeader && expected.HoldsSemaphore(scan);
        if (succeeds && expected.taken[scan]) {
            return;
        }
        std::uint8_t* bytes = noData ? nullptr : data.data();
        auto* info = noHeader ? nullptr : reinterpret_cast<CCameraBufferInfo*>(header.data());
        const int result = withHeader ? buffer.SetBufferData(scan, frame, info, bytes, length)
                                      : buffer.SetBufferData(scan, frame, bytes, length);
        FUZZ_CHECK(result == (succeeds ? 1 : 0));
        if (succeeds) {
            // Guards the copy below: a length that got only the one-byte placeholder must be 0 if
            // the write is to succeed.
            FUZZ_CHECK(static_cast<std::size_t>(length) <= data.size() || length == 0);
            Bytes& block = m_Blocks[expected.names[scan]].bytes;
            if (withHeader) {
                std::memcpy(block.data(), header.data(), 16);
            }
            const std::size_t at = 16 + static_cast<std::size_t>(frame) * static_cast<std::size_t>(expected.frameSize);
            // A shorter write replaces just the front of the slot. The rest keeps its old bytes,
            // which Verify would notice if they changed.
            std::memcpy(block.data() + at, data.data(), static_cast<std::size_t>(length));
        }
    }

    // Checks both frame buffers after each step, not just the one used, so a write through one
    // must show in the other when they share a block and must leave it alone otherwise.
    void Verify()
    {
        for (int which = 0; which < 2; ++which) {
            CCameraBuffer& buffer = m_Buffers[which];
            const Expected& expected = m_Expected[which];
            FUZZ_CHECK(buffer.GetScanCount() == expected.scanCount);
            FUZZ_CHECK(buffer.GetBufferCount() == expected.frames);
            FUZZ_CHECK(buffer.GetBufferWidth() == expected.width);
            FUZZ_CHECK(buffer.GetBufferHeight() == expected.height);
            FUZZ_CHECK(buffer.GetBufferChannels() == expected.channels);
            for (int scan = 0; scan <= kMostScansTried; ++scan) {
                const auto* info = reinterpret_cast<const std::uint8_t*>(buffer.GetBufferInfo(scan));
                FUZZ_CHECK((info != nullptr) == expected.Holds(scan));
                FUZZ_CHECK(Internals::SemaphoreState(buffer, scan) ==
                           (expected.HoldsSemaphore(scan) ? (expected.taken[scan] ? 0 : 1) : -1));
                if (info != nullptr) {
                    const Bytes& block = m_Blocks.at(expected.names[scan]).bytes;
                    // Compares only the length this frame buffer asked for, since a joined block
                    // may be longer.
                    FUZZ_CHECK(std::memcmp(info, block.data(), expected.blockSize) == 0);
                }
            }
        }
    }

    fuzz::Input& m_Input;
    // Made once per World, so both frame buffers build their names on the same base and can meet
    // in the same blocks.
    std::string m_strBase;
    std::map<std::string, Block> m_Blocks;
    Expected m_Expected[2];
    CCameraBuffer m_Buffers[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input(data, size);
    // Lives for one input only, so its frame buffers are destroyed before the next input starts
    // with an empty model.
    World world(input);
    world.Run();
    return 0;
}
