// Bad arguments for every public operation: out of range, negative, huge and null, in every state
// of the object. Each call must give its failure result and leave everything that can be seen
// as it was (the controller's getters, its objects, the block's bytes and header, the work image,
// the host's image and destination, the files in the folder); where an operation is meant to
// change something even so, the table says exactly what.
//
// One table per class: the controller through the back end (with the settings record as the
// argument of Connect), the frame buffer, the image library's image, and the block reader fed
// what a hostile or broken writer leaves in a block's companion and header.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "GrabberTestSupport.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using camctl_test::CScratchFolder;
using grabber_test::Gate;
using grabber_test::MakeInfo;
using grabber_test::Notification;
using grabber_test::ProbeSapera;
using grabber_test::Recorder;
using reliability_test::Fixture;

// Must differ from every result the tables expect, which run from -2 to 1, so that a row can never
// ask for it by accident.
constexpr int kSkip = INT_MIN + 1;  // in a table of expected results: not tried in that state
constexpr int kIndex = 65537;       // beyond 16 bits: the header's camera index reads 1
constexpr int kScanIndex = 3;
constexpr int kFrames = 5;
constexpr int kWidth = 6;  // the small camera
constexpr int kHeight = 4;
constexpr int kChannels = 4;
// 6 x 4 x 4 = 96 bytes for each frame. With the 16-byte header, a block of kFrames slots takes 16
// + 5 x 96 = 496 bytes, the length that Look copies.
constexpr int kFrameBytes = kWidth * kHeight * kChannels;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Everything a caller can see, as named values and byte strings, with the first difference
// between two of them in words.
struct View {
    // Everything numeric is widened to long long, so that counters, flags and pointers turned into
    // numbers share one map and one comparison.
    std::map<std::string, long long> values;
    std::map<std::string, Bytes> bytes;

    // Called on the expected view with the observed one as the argument. It goes on after a
    // mismatch, so one text names each value that differs, but for a byte string it gives just the
    // first differing byte. An empty text means the two views are equal.
    std::string Difference(const View& other) const
    {
        std::ostringstream out;
        for (const auto& [name, value] : values) {
            auto it = other.values.find(name);
            if (it == other.values.end() || it->second != value) {
                out << name << ": expected " << value << ", got "
                    << (it == other.values.end() ? std::string("nothing") : std::to_string(it->second)) << "; ";
            }
        }
        for (const auto& [name, data] : bytes) {
            auto it = other.bytes.find(name);
            if (it == other.bytes.end()) {
                out << name << ": missing; ";
                continue;
            }
            // The lengths are compared first because the byte loop below uses one index for both
            // strings and would run past the shorter one.
            if (it->second.size() != data.size()) {
                out << name << ": expected " << data.size() << " bytes, got " << it->second.size() << "; ";
                continue;
            }
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (data[i] != it->second[i]) {
                    out << name << ": byte " << i << " expected " << int(data[i]) << ", got " << int(it->second[i])
                        << "; ";
                    break;
                }
            }
        }
        // The loops above walk the names of this view alone, so a name that exists only in the
        // other one is caught here by the count. A file left behind by a refused save shows up
        // this way, as does a frame buffer that appeared during a call.
        if (other.values.size() != values.size() || other.bytes.size() != bytes.size()) {
            out << "a different set of things to see; ";
        }
        return out.str();
    }
};

// An image with no pixels gives an empty string instead of a null pointer with a length, so an
// empty image can be compared like any other one.
Bytes ImageBytes(CZeqImageData& image)
{
    const char* pixels = image.GetImageBuffer();
    const int size = image.GetImageSize();
    return pixels != nullptr && size > 0 ? Bytes(pixels, pixels + size) : Bytes();
}

// The name is a prefix for the keys, which lets one view hold the controller's work image and the
// host's image side by side.
void AddImage(View& view, const std::string& name, CZeqImageData& image)
{
    view.values[name + ".width"] = image.GetWidth();
    view.values[name + ".height"] = image.GetHeight();
    view.values[name + ".depth"] = image.GetDepth();
    view.values[name + ".channels"] = image.GetChannels();
    view.values[name + ".size"] = image.GetImageSize();
    view.bytes[name + ".pixels"] = ImageBytes(image);
}

// Every file of a folder with its content.
void AddFolder(View& view, const fs::path& folder)
{
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
        // The key is the path relative to the folder with forward slashes, so it does not depend
        // on where the scratch folder lies or on the platform's separator.
        view.bytes["file " + fs::relative(entry.path(), folder).generic_string()] =
            camctl_test::ReadFileBytes(entry.path());
    }
}

// The semaphore of a frame buffer's scan, through a pointer to the protected member, which needs
// no cast of the frame buffer itself.
struct BufferInternals : CCameraBuffer {
    static CSemaphore* Semaphore(CCameraBuffer& buffer, int scan)
    {
        // A protected member may be named through the derived struct, but the resulting pointer
        // has the type of the base that declares it. It can therefore be applied to a plain
        // CCameraBuffer, which a BufferInternals pointer could not be without a cast.
        CSemaphore** CSharedMemory::*table = &BufferInternals::m_ppSync;
        int CSharedMemory::*count = &BufferInternals::m_nCount;
        // The scan is checked against the count before the table is indexed, and the table is
        // checked for null on its own, because a count above zero does not by itself mean that
        // there is a table.
        if (scan < 0 || scan >= buffer.*count || buffer.*table == nullptr) {
            return nullptr;
        }
        return (buffer.*table)[scan];
    }
    // 1 free, 0 taken, -1 none. Looking takes a free semaphore for a moment and gives it back.
    static int SemaphoreState(CCameraBuffer& buffer, int scan)
    {
        CSemaphore* semaphore = Semaphore(buffer, scan);
        if (semaphore == nullptr) {
            return -1;
        }
        // A timeout of 0 makes this a question and not a wait: a semaphore that someone holds
        // gives 0 at once.
        if (!semaphore->Lock(0)) {
            return 0;
        }
        // Without giving it back, the first look would leave the semaphore taken, and the second
        // look of the same row would report a change that the tested call did not make.
        semaphore->Unlock();
        return 1;
    }
};

// A path in a folder as the controller and the image take it.
CString File(const CScratchFolder& folder, const std::string& name) { return CString(folder.Path(name).c_str()); }

// ---------------------------------------------------------------------------------------------
// The controller.

enum State { kNew, kFailed, kConnected, kGrabbing, kDisconnected, kStateCount };
// Indexed by State, so the order must follow the enumerators. The expected results in each
// controller row use the same order.
const char* const kStateNames[kStateCount] = {"new", "failed connection", "connected", "grabbing", "disconnected"};

// A controller in one of the states, with what the rows hand it: a host image, a destination
// for regions and a folder with one file in it. In the grabbing state the callback thread is
// held inside a notification, so that the ring does not move while the row runs.
class Rig {
public:
    // The constructor prepares the host's side first and then drives the controller into the
    // state. It cannot return a failure, so the outcome goes into ok, which the test must check
    // before it uses the rig.
    explicit Rig(State state) : m_eState(state), controller(kIndex)
    {
        // 2 x 2 pixels of one 8-bit channel are 4 bytes, exactly what the copy below fills. The
        // geometry and the contents differ from the camera's frames, so a frame copied into this
        // image by mistake shows in the view.
        hostImage.CreateImage(2, 2, 8, 1);
        std::memcpy(hostImage.GetImageBuffer(), "\x11\x22\x33\x44", 4);
        // One whole frame and 64 spare bytes, 160 in all. Even a full frame written by mistake
        // stays inside the vector, and the change shows as bytes that are no longer 0xEE.
        destination.assign(kFrameBytes + 64, 0xEE);
        folder.Write("keep.png", "keep");
        // Set before the state is entered, so that a start writes this scan index into the block's
        // header. StartRefused relies on finding it there.
        controller.SetScanIndex(kScanIndex);
        ok = Enter(state);
    }
    ~Rig()
    {
        // The order matters. The callback thread may still be held in the gate, so it is let go
        // before the controller is stopped. Both steps belong here and not in the members'
        // destructors, because members are destroyed in reverse order: the gate and the recorder
        // go before the controller that calls into them.
        m_Gate.Release();
        controller.Abort();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Taken twice for each row, before and after the call, so it must not change anything itself.
    // In the grabbing state the two views are comparable only because the callback thread is held
    // and the ring stands still.
    View Look()
    {
        View view;
        ProbeSapera& c = controller;
        const CCameraControl& base = c;
        auto& v = view.values;
        v["connected"] = base.GetConnected();
        v["width"] = base.GetWidth();
        v["width step"] = base.GetWidthStep();
        v["height"] = base.GetHeight();
        v["channels"] = base.GetChannels();
        v["depth"] = base.GetDepth();
        v["lost frames"] = base.GetLostFrames();
        v["lost packets"] = base.GetLostPackets();
        v["sw count"] = base.GetSwCount();
        v["hw count"] = base.GetHwCount();
        v["grabbing (cached)"] = base.GetGrabbing();
        v["ring index"] = base.GetFrameIndex();
        v["flip mode"] = base.GetFlipMode();
        v["trigger mode"] = base.GetTriggerMode();
        v["trigger source"] = base.GetTriggerSource();
        v["index"] = base.GetIndex();
        v["frame count"] = base.GetFrameCount();
        v["scan index"] = base.GetScanIndex();
        v["camera number"] = c.m_nCameraNo;
        v["buffer count"] = c.m_nBufferCount;
        // This counter is atomic, unlike the plain fields around it, and is read with acquire
        // order.
        v["requested frames"] = c.m_nRequestedFrames.load(std::memory_order_acquire);
        v["acquisition"] = c.m_pAcq == nullptr ? 0 : (*c.m_pAcq ? 2 : 1);  // 0 none, 1 allocated, 2 created
        v["grabber buffers"] = c.m_pBuffers == nullptr ? 0 : (*c.m_pBuffers ? 2 : 1);
        v["transfer"] = c.m_pXfer == nullptr ? 0 : (*c.m_pXfer ? 2 : 1);
        // The address itself is compared, so a frame buffer that was dropped or replaced by one at
        // another address is noticed even if its geometry is the same.
        v["frame buffer"] = static_cast<long long>(reinterpret_cast<std::intptr_t>(c.m_pFrameBuffer));
        // Without a frame buffer these names are left out of the view. If a call creates or drops
        // one, the number of names changes and Difference reports it.
        if (c.m_pFrameBuffer != nullptr) {
            CCameraBuffer& buffer = *c.m_pFrameBuffer;
            v["buffer frames"] = buffer.GetBufferCount();
            v["buffer scans"] = buffer.GetScanCount();
            v["buffer width"] = buffer.GetBufferWidth();
            v["buffer height"] = buffer.GetBufferHeight();
            v["buffer channels"] = buffer.GetBufferChannels();
            // Scan 0 is enough here, since the rows look at block 0 alone. The value tells whether
            // a failed call left the semaphore taken.
            v["semaphore"] = BufferInternals::SemaphoreState(buffer, 0);
            const auto* block = reinterpret_cast<const unsigned char*>(buffer.GetBufferInfo(0));
            // Header and slots are copied together: bytes 0 to 15 are the header and slot k begins
            // at byte 16 + 96 k, so slot 4 ends at byte 495.
            view.bytes["block"] =
                block != nullptr ? Bytes(block, block + 16 + static_cast<std::size_t>(kFrames) * kFrameBytes) : Bytes();
        }
        // Preset to a value that no row expects, so that the view shows whether the read stored
        // something, next to the result it returned.
        double exposure = -12345.0;
        v["exposure result"] = c.GetExposureTime(exposure);
        // Converting NaN to an integer is undefined in C++, so NaN gets a number of its own. Other
        // values are cut to whole units, which is fine enough for this comparison.
        v["exposure"] = std::isnan(exposure) ? LLONG_MIN : static_cast<long long>(exposure);
        const CCameraControlInfo* record = c.GetControlInfo();
        v["record camera"] = record->m_nCameraNo;
        v["record frames"] = record->m_nFrameCount;
        v["record buffers"] = record->m_nBufferCount;
        v["record server"] = record->m_nServerIndex;
        v["record resource"] = record->m_nResourceIndex;
        v["record config length"] = record->m_strConfigFile.GetLength();
        AddImage(view, "work image", c.m_Image);
        AddImage(view, "host image", hostImage);
        // The vector is copied, so the view taken before the call keeps the old bytes while the
        // call works on the original.
        view.bytes["destination"] = destination;
        AddFolder(view, folder.Dir());
        return view;
    }

    // The bytes of slot k of block 0, as they are now.
    Bytes Slot(int k)
    {
        // The result is a copy of the slot, and it is empty when the controller has no slot to
        // give, as for one that was never connected.
        const unsigned char* slot = controller.Slot(k);
        return slot != nullptr ? Bytes(slot, slot + kFrameBytes) : Bytes();
    }

    // The state the rig was built in. It is not updated when a row changes the controller, so
    // effects can ask it which case applied when the call was made.
    State m_eState;
    ProbeSapera controller;
    // The host's image, handed to GetImageData as the target. It must come through every refused
    // call with its 2 x 2 pixels intact.
    CZeqImageData hostImage;
    Bytes destination;
    CScratchFolder folder;
    bool ok = false;

private:
    // Brings a fresh controller into the wanted state and returns false as soon as a step does not
    // give the expected result. The later states build on the earlier ones: connect first, then
    // run frames, then fill the work image, then disconnect if asked.
    bool Enter(State state)
    {
        if (state == kNew) {
            return true;
        }
        if (state == kFailed) {
            // For this state, success means that Connect fails: the configuration lets it get as
            // far as the transfer and then gives -2. Any other result, even a working connection,
            // leaves ok false.
            return controller.Connect(MakeInfo(Fixture("fail_transfer.cfg"), CameraNo(), kFrames)) == -2;
        }
        if (controller.Connect(MakeInfo(Fixture("small.cfg"), CameraNo(), kFrames)) != 1 ||
            controller.Header() == nullptr) {
            return false;
        }
        // The connected and disconnected states take the other branch and snap seven frames to the
        // end. Only this state leaves a transfer running, and it returns to the test with the
        // callback thread parked.
        if (state == kGrabbing) {
            // Held at the seventh frame: the ring has come round once.
            m_Recorder.OnEvent = [this](const Notification& event) {
                // The kind is tested first, so the counter moves for frame events alone. Equality
                // makes the thread stop just once. With 5 slots, frames 1 to 5 fill slots 0 to 4,
                // frame 6 goes to slot 0 again and frame 7 to slot 1.
                if (event.kind == Notification::kFrame && ++m_nFramesSeen == 7) {
                    m_Gate.Hold();
                }
            };
            // The recorder is handed over after its handler is set and before Grab, so that no
            // frame can arrive without being counted.
            controller.SetCC2P(&m_Recorder);
            // Arrived is asked only after a successful Grab. Without it the test would look at the
            // controller while frames are still being stored.
            if (controller.Grab() != 1 || !m_Gate.Arrived()) {
                return false;
            }
        } else if (controller.Snap(7, reliability_test::kDeadlineMs) != 1 || controller.HeaderFrameNumber() != 2) {
            return false;
        }
        // Something in the work image, so that a reader that wrongly wrote it shows.
        if (controller.GetImagePtr(3) == nullptr) {
            return false;
        }
        // Disconnecting comes last because it needs the connection and the frames that the steps
        // before it made. The rows for this state then expect the block and its frames to be still
        // there.
        return state != kDisconnected || controller.Disconnect() == 1;
    }

    // The shared rig stays connected while a row works on a rig of its own, so two controllers
    // live at the same time. Each takes its own camera number to keep their blocks apart.
    static int CameraNo() { return grabber_test::UniqueCameraNo(); }

    // These three are used by the callback thread while a grab runs, so they have to stay alive
    // until the destructor has stopped it.
    Recorder m_Recorder;
    Gate m_Gate;
    int m_nFramesSeen = 0;  // callback thread only
};

using Expected = std::array<int, kStateCount>;

struct ControllerRow {
    // The defaults describe the plain case: a call that changes nothing and can share the rig of
    // its state with the rows before and after it.
    ControllerRow(std::string n, const Expected& e, std::function<int(Rig&)> c,
                  std::function<void(Rig&, View&)> f = nullptr, bool own = false)
        : name(std::move(n)), expected(e), call(std::move(c)), effect(std::move(f)), fresh(own)
    {
    }

    std::string name;
    Expected expected;
    // The call runs when the test reaches the row and not when the table is built, so it uses the
    // buffers and the folder of the rig it is given.
    std::function<int(Rig&)> call;
    // What the call changes on purpose, in the states where it does, applied to the view before.
    std::function<void(Rig&, View&)> effect;
    bool fresh;  // its effect changes the state for later rows: run on a rig of its own
};

// Reduces a pointer result to 1 or 0, so that calls which return addresses fit the same table of
// integers. For a refused call, 0 means null.
int Ptr(const void* pointer) { return pointer != nullptr ? 1 : 0; }

// True for the states that reached a successful Connect and therefore have a block. The
// disconnected state counts too, since Disconnect leaves the block and its frames readable.
bool Connected(const Rig& rig)
{
    return rig.m_eState == kConnected || rig.m_eState == kGrabbing || rig.m_eState == kDisconnected;
}

// The work image now holds slot k (a copy into it happens before the image library refuses).
std::function<void(Rig&, View&)> WorkImageHoldsSlot(int k)
{
    // Runs after the tested call and reads the slot as it is then. This cannot hide a damaged
    // slot, because the block's bytes are compared with the view from before the call as well.
    return [k](Rig& rig, View& view) {
        if (Connected(rig)) {
            view.bytes["work image.pixels"] = rig.Slot(k);
        }
    };
}

std::function<void(Rig&, View&)> WorkImageHoldsNewest()
{
    return [](Rig& rig, View& view) {
        if (Connected(rig)) {
            // The ring index comes from the view taken before the call, so it names the slot that
            // was newest when the call began. After seven frames that is slot 1.
            view.bytes["work image.pixels"] = rig.Slot(static_cast<int>(view.values["ring index"]));
        }
    };
}

// A refused start after the transfer object said no transfer runs: the start has reset the
// header and the ring and recorded the frames requested.
std::function<void(Rig&, View&)> StartRefused(int requested)
{
    return [requested](Rig& rig, View& view) {
        // Only the connected state gets this far. The new, failed and disconnected states refuse
        // the start with 0, and the grabbing state with -1, before the header is touched.
        if (rig.m_eState != kConnected) {
            return;
        }
        Bytes& block = view.bytes["block"];
        // The header stores the index in 16 bits: 65537 is 65536 + 1, so 1 is what remains. The
        // scan index 3 fits as it is.
        const short camera = static_cast<short>(kIndex);
        const short scan = static_cast<short>(kScanIndex);
        const int frame = 0;
        // In the 16-byte header the camera index lies at byte 8, the scan index at byte 10 and the
        // frame number at byte 12. Bytes 0 to 7 and all slots have to stay as they were.
        std::memcpy(&block[8], &camera, 2);
        std::memcpy(&block[10], &scan, 2);
        std::memcpy(&block[12], &frame, 4);
        // -1 is the ring position before the first frame, and it goes with frame number 0 in the
        // header. The old frames are still in the slots, but none of them counts as newest any
        // more.
        view.values["ring index"] = -1;
        view.values["grabbing (cached)"] = 0;
        // The count is recorded as it was given, so after Snap(-1) the controller shows -1
        // although the start was refused.
        view.values["requested frames"] = requested;
    };
}

// A record that the frame-grabber library refuses, and which of the objects it still creates.
struct BadRecord {
    std::string name;
    // Spoils one field of an otherwise usable record. It gets the folder because some of the bad
    // paths must point to something real in it.
    std::function<void(CCameraControlInfo&, const CScratchFolder&)> spoil;
    int acquisition;  // 1 allocated, 2 created, after the refused Connect
    int buffers;
};

std::vector<ControllerRow> ControllerRows()
{
    std::vector<ControllerRow> rows;
    const Expected allZero = {0, 0, 0, 0, 0};

    // The valid slots are 0 to 4, so -1 and 5 are the nearest misses. The extremes show that the
    // index is checked before it is multiplied by the frame size, which would overflow an int.
    // These rows have no effect: a bad slot must be refused before anything is copied into the
    // work image.
    for (int frame : {-1, kFrames, INT_MAX, INT_MIN}) {
        const std::string f = std::to_string(frame);
        rows.push_back({"GetImageAddress(" + f + ")", allZero,
                        [frame](Rig& r) { return Ptr(r.controller.GetImageAddress(frame)); }});
        rows.push_back(
            {"GetImagePtr(" + f + ")", allZero, [frame](Rig& r) { return Ptr(r.controller.GetImagePtr(frame)); }});
        rows.push_back({"GetImageData(" + f + ", image)", allZero,
                        [frame](Rig& r) { return r.controller.GetImageData(frame, &r.hostImage); }});
        rows.push_back({"GetImageData(" + f + ", null)", allZero,
                        [frame](Rig& r) { return r.controller.GetImageData(frame, nullptr); }});
        rows.push_back({"GetImage(" + f + ", 0, 0, 1, 1, destination)", allZero,
                        [frame](Rig& r) { return r.controller.GetImage(frame, 0, 0, 1, 1, r.destination.data()); }});
        // The target exists already with known contents, so a save that opened or cut the file
        // before it checked the slot would show.
        rows.push_back({"SaveImage(" + f + ", keep.png)", allZero,
                        [frame](Rig& r) { return r.controller.SaveImage(frame, File(r.folder, "keep.png")); }});
    }
    // With a null image the refusal must come before the copy, so the work image stays as it was.
    // GetImage with a null destination is different: there the frame has already reached the work
    // image.
    rows.push_back({"GetImageData(null)", allZero, [](Rig& r) { return r.controller.GetImageData(nullptr); }});
    rows.push_back({"GetImageData(0, null)", allZero, [](Rig& r) { return r.controller.GetImageData(0, nullptr); }});

    struct Region {
        int left, top, width, height;
    };
    // The frame is 6 x 4. The region at left 1 with width 6 ends at 7, one column too far. With
    // left 5 and width INT_MAX the sum overflows an int, so a plain test of left + width could let
    // it pass. Width and height of -1 have the positive product 1, so each must be checked alone.
    const Region regions[] = {
        {-1, 0, 1, 1},
        {0, -1, 1, 1},
        {0, 0, 0, 1},
        {0, 0, 1, 0},
        {0, 0, -1, -1},
        {1, 0, kWidth, 1},
        {0, 1, 1, kHeight},
        {kWidth, 0, 1, 1},
        {INT_MAX, 0, 1, 1},
        {0, 0, INT_MAX, 1},
        {kWidth - 1, 0, INT_MAX, 1},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, INT_MIN, 1, 1},
    };
    // Every region goes through both overloads: the one that names a slot is tried with slot 0,
    // the other takes the newest frame. They leave different frames in the work image, hence the
    // two effects.
    for (const Region& g : regions) {
        std::ostringstream args;
        args << g.left << ", " << g.top << ", " << g.width << ", " << g.height;
        rows.push_back(
            {"GetImage(0, " + args.str() + ", destination)", allZero,
             [g](Rig& r) { return r.controller.GetImage(0, g.left, g.top, g.width, g.height, r.destination.data()); },
             WorkImageHoldsSlot(0)});
        rows.push_back(
            {"GetImage(" + args.str() + ", destination)", allZero,
             [g](Rig& r) { return r.controller.GetImage(g.left, g.top, g.width, g.height, r.destination.data()); },
             WorkImageHoldsNewest()});
    }
    // The slot and the region are valid here, so the null destination is the only thing that can
    // be refused.
    rows.push_back({"GetImage(0, 0, 0, 1, 1, null)", allZero,
                    [](Rig& r) { return r.controller.GetImage(0, 0, 0, 1, 1, nullptr); }, WorkImageHoldsSlot(0)});
    rows.push_back({"GetImage(0, 0, 1, 1, null)", allZero,
                    [](Rig& r) { return r.controller.GetImage(0, 0, 1, 1, nullptr); }, WorkImageHoldsNewest()});

    // Paths the image library cannot write: no name, no or an unknown extension, a folder that
    // does not exist, the folder itself. None may leave a file behind.
    const std::pair<std::string, std::function<CString(const CScratchFolder&)>> paths[] = {
        {"\"\"", [](const CScratchFolder&) { return CString(""); }},
        {"noext", [](const CScratchFolder& t) { return File(t, "noext"); }},
        {"x.tiff", [](const CScratchFolder& t) { return File(t, "x.tiff"); }},
        {".png", [](const CScratchFolder& t) { return File(t, ".png"); }},
        {"missing/x.png", [](const CScratchFolder& t) { return File(t, "missing/x.png"); }},
        {"folder/", [](const CScratchFolder& t) { return CString((t.Dir().string() + "/").c_str()); }},
        {"keep.png/x.png", [](const CScratchFolder& t) { return File(t, "keep.png/x.png"); }},
        {"4096 characters", [](const CScratchFolder& t) { return File(t, std::string(4096, 'p') + ".png"); }},
    };
    // The rows keep a function that builds the path, because each rig has a folder of its own and
    // its name is not known while the table is built.
    for (const auto& [label, path] : paths) {
        // The function is copied into the row, since the array it comes from is gone by the time
        // the row runs.
        rows.push_back({"SaveImage(0, " + label + ")", allZero,
                        [path = path](Rig& r) { return r.controller.SaveImage(0, path(r.folder)); },
                        WorkImageHoldsSlot(0)});
        rows.push_back({"SaveImage(" + label + ")", allZero,
                        [path = path](Rig& r) { return r.controller.SaveImage(path(r.folder)); },
                        WorkImageHoldsNewest()});
    }

    // The argument of ClearSharedMemory is not read; with a block it clears every slot.
    for (int scan : {-1, INT_MIN, INT_MAX}) {
        // The slots are cleared for good and later rows compare frames with what the slots held,
        // so each of these needs a rig of its own.
        rows.push_back({"ClearSharedMemory(" + std::to_string(scan) + ")",
                        {0, 0, 1, 1, 1},
                        [scan](Rig& r) { return r.controller.ClearSharedMemory(scan); },
                        [](Rig& r, View& view) {
                            if (Connected(r)) {
                                // The first 16 bytes are left out because the header must survive
                                // the clearing, and with it the number of the newest frame.
                                std::fill(view.bytes["block"].begin() + 16, view.bytes["block"].end(), 0);
                            }
                        },
                        true});
    }

    // Starts in states that cannot start, and counts the frame-grabber library refuses.
    rows.push_back({"Grab()", {0, 0, kSkip, -1, 0}, [](Rig& r) { return r.controller.Grab(); }});
    rows.push_back({"Snap()", {0, 0, kSkip, -1, 0}, [](Rig& r) { return r.controller.Snap(); }});
    // The wait time must not matter when the start is refused. The row with 0 has no time to wait,
    // and the one with UINT_MAX shows that a refused start returns without waiting its timeout
    // out.
    for (int count : {0, -1, INT_MIN}) {
        const std::string n = std::to_string(count);
        // Only the connected state gives -2, and there the call has already changed the header and
        // the ring. That is why these rows come with an effect and a fresh rig.
        rows.push_back({"Snap(" + n + ")",
                        {0, 0, -2, -1, 0},
                        [count](Rig& r) { return r.controller.Snap(count); },
                        StartRefused(count),
                        true});
        rows.push_back({"Snap(" + n + ", 0)",
                        {0, 0, -2, -1, 0},
                        [count](Rig& r) { return r.controller.Snap(count, 0u); },
                        StartRefused(count),
                        true});
        rows.push_back({"Snap(" + n + ", UINT_MAX)",
                        {0, 0, -2, -1, 0},
                        [count](Rig& r) { return r.controller.Snap(count, UINT_MAX); },
                        StartRefused(count),
                        true});
    }
    // Left out while grabbing, because it would end the transfer on which the remaining rows of
    // the shared rig depend. In the connected state nothing runs and it still answers 1.
    rows.push_back({"Freeze()", {0, 0, 1, kSkip, 0}, [](Rig& r) { return r.controller.Freeze(); }});
    // The results run the other way round from those of Freeze: 1 in the new, failed and
    // disconnected states, and -1 in the connected state, where no transfer is running.
    rows.push_back({"Abort()", {1, 1, -1, kSkip, 1}, [](Rig& r) { return r.controller.Abort(); }});

    // Connect with records the frame-grabber library refuses: -2 where a connection may be made,
    // after copying the camera number and the counts and allocating the objects; 0, with nothing
    // changed, where the connected flag is set.
    const BadRecord records[] = {
        {"no configuration file", [](CCameraControlInfo& i, const CScratchFolder&) { i.m_strConfigFile = ""; }, 1, 1},
        {"a missing file",
         [](CCameraControlInfo& i, const CScratchFolder& t) { i.m_strConfigFile = File(t, "none.cfg"); }, 1, 1},
        {"a folder",
         [](CCameraControlInfo& i, const CScratchFolder& t) { i.m_strConfigFile = t.Dir().string().c_str(); }, 1, 1},
        {"binary garbage",
         [](CCameraControlInfo& i, const CScratchFolder& t) {
             // The length is given because the string begins with a NUL byte, and without it the
             // file would be empty. The path returned by Write lives to the end of the statement,
             // long enough for the assignment.
             i.m_strConfigFile = t.Write("garbage.cfg", std::string("\x00\xff=\x01\n\x7f", 6)).c_str();
         },
         1, 1},
        {"server index -5", [](CCameraControlInfo& i, const CScratchFolder&) { i.m_nServerIndex = -5; }, 1, 1},
        {"server index INT_MAX", [](CCameraControlInfo& i, const CScratchFolder&) { i.m_nServerIndex = INT_MAX; }, 1,
         1},
        {"resource index INT_MIN", [](CCameraControlInfo& i, const CScratchFolder&) { i.m_nResourceIndex = INT_MIN; },
         1, 1},
        {"buffer count 0", [](CCameraControlInfo& i, const CScratchFolder&) { i.m_nBufferCount = 0; }, 2, 1},
        {"buffer count INT_MIN", [](CCameraControlInfo& i, const CScratchFolder&) { i.m_nBufferCount = INT_MIN; }, 2,
         1},
    };
    for (const BadRecord& record : records) {
        auto spoil = record.spoil;
        // Run once for the call and again for the effect, so it has to give equal records both
        // times. The record that writes a file writes the same contents to the same name.
        auto make = [spoil](Rig& r) {
            CCameraControlInfo info = MakeInfo(Fixture("small.cfg"), -77, -3, 2);
            // Together with the frame count -3, this shows that the controller keeps what it was
            // given even if no camera could have such values.
            info.m_nCameraNo = INT_MIN;
            spoil(info, r.folder);
            return info;
        };
        const int acquisition = record.acquisition;
        const int buffers = record.buffers;
        // The new and the failed state both try to connect and give -2. The other three still have
        // the connected flag set, so they give 0 and keep their camera number and counts.
        rows.push_back({"Connect(" + record.name + ")",
                        {-2, -2, 0, 0, 0},
                        [make](Rig& r) { return r.controller.Connect(make(r)); },
                        [make, acquisition, buffers](Rig& r, View& view) {
                            const CCameraControlInfo info = make(r);
                            // Comes before the early return because the file is written while the
                            // argument is built, so it is there in every state, even where Connect
                            // does not look at the record.
                            AddFolder(view, r.folder.Dir());  // a configuration file the row wrote itself
                            if (Connected(r)) {
                                return;
                            }
                            view.values["camera number"] = info.m_nCameraNo;
                            view.values["buffer count"] = info.m_nBufferCount;
                            view.values["frame count"] = info.m_nFrameCount;
                            view.values["acquisition"] = acquisition;
                            view.values["grabber buffers"] = buffers;
                            // In the refused cases the transfer object is allocated but not
                            // created, since its turn comes after the acquisition and the buffers.
                            view.values["transfer"] = 1;
                        },
                        true});
    }
    // Counts a connected controller never looks at: Connect refuses before reading the record.
    for (int frames : {-1, 0, INT_MAX, INT_MIN}) {
        // Skipped in the new and failed states, where Connect would go on and use the record.
        // Elsewhere the camera number 5 must not appear in the view, which would betray that part
        // of the record was copied.
        rows.push_back(
            {"Connect(frame count " + std::to_string(frames) + ")", {kSkip, kSkip, 0, 0, 0}, [frames](Rig& r) {
                 return r.controller.Connect(MakeInfo(Fixture("small.cfg"), 5, frames, INT_MAX));
             }});
    }

    // Exposure and frame-rate values that are not numbers or do not fit the library's integer.
    for (double time : {kNaN, kInf, -kInf, 1e300, -1e300, 2147483648.0, -2147483649.0}) {
        std::ostringstream label;
        label << "SetExposureTime(" << time << ")";
        rows.push_back({label.str(), allZero, [time](Rig& r) { return r.controller.SetExposureTime(time); }});
    }
    rows.push_back({"SetExposureAuto(INT_MIN)", allZero, [](Rig& r) { return r.controller.SetExposureAuto(INT_MIN); }});
    // The rows from here to DisconnectCheck expect 1 in every state and no change in the view,
    // whatever the arguments are.
    rows.push_back({"SetFrameRate(NaN)", {1, 1, 1, 1, 1}, [](Rig& r) { return r.controller.SetFrameRate(kNaN); }});
    rows.push_back({"SetFrameRate(-inf)", {1, 1, 1, 1, 1}, [](Rig& r) { return r.controller.SetFrameRate(-kInf); }});
    rows.push_back({"SetTriggerProcess(INT_MIN, INT_MAX)", {1, 1, 1, 1, 1}, [](Rig& r) {
                        return r.controller.SetTriggerProcess(INT_MIN, INT_MAX);
                    }});
    rows.push_back({"SetTriggerProcess()", {1, 1, 1, 1, 1}, [](Rig& r) { return r.controller.SetTriggerProcess(); }});
    rows.push_back({"DisconnectCheck()", {1, 1, 1, 1, 1}, [](Rig& r) { return r.controller.DisconnectCheck(); }});

    // Setters store any value and nothing else.
    const Expected none = {0, 0, 0, 0, 0};
    // The extreme value stays in the controller, so the setters run on rigs of their own and do
    // not influence later rows.
    rows.push_back({"SetFlipMode(INT_MIN)", none,
                    [](Rig& r) {
                        r.controller.SetFlipMode(INT_MIN);
                        return 0;
                    },
                    [](Rig&, View& view) { view.values["flip mode"] = INT_MIN; }, true});
    rows.push_back({"SetScanIndex(INT_MIN)", none,
                    [](Rig& r) {
                        r.controller.SetScanIndex(INT_MIN);
                        return 0;
                    },
                    [](Rig&, View& view) { view.values["scan index"] = INT_MIN; }, true});
    rows.push_back({"SetTriggerSource(INT_MIN)", none,
                    [](Rig& r) {
                        r.controller.SetTriggerSource(INT_MIN);
                        return 0;
                    },
                    [](Rig&, View& view) { view.values["trigger source"] = INT_MIN; }, true});
    // Only the first argument is expected in the view, as the trigger mode. The second must not
    // appear as the trigger source, which has a setter of its own.
    rows.push_back({"SetTriggerMode(INT_MAX, INT_MIN)", none,
                    [](Rig& r) {
                        r.controller.SetTriggerMode(INT_MAX, INT_MIN);
                        return 0;
                    },
                    [](Rig& r, View& view) {
                        view.values["trigger mode"] = INT_MAX;
                        if (r.m_eState == kFailed) {
                            // Trigger mode 0 barred the exposure read; the created acquisition
                            // object now answers with its initial exposure time.
                            view.values["exposure result"] = 1;
                            view.values["exposure"] = 10000;
                        }
                    },
                    true});
    // The flag keeps any number and is not reduced to 0 or 1. The number alone must not create or
    // drop any of the objects the view shows.
    rows.push_back({"SetConnected(INT_MIN)", none,
                    [](Rig& r) {
                        r.controller.SetConnected(INT_MIN);
                        return 0;
                    },
                    [](Rig&, View& view) { view.values["connected"] = INT_MIN; }, true});
    // Nothing in the view changes, but the controller has lost its receiver. A fresh rig keeps the
    // recorder attached to the shared one, whose grab is still being held.
    rows.push_back({"SetCC2P(null)", none,
                    [](Rig& r) {
                        r.controller.SetCC2P(nullptr);
                        return 0;
                    },
                    nullptr, true});
    return rows;
}

// For each state, the view taken before the call is turned into the expected one by the row's
// effect and compared with the view taken after it. A failed expectation does not stop the loop,
// so one run reports every bad row, but a rig that cannot reach its state ends the test.
TEST(BadInput, ControllerOperationsFailAndChangeNothing)
{
    const std::vector<ControllerRow> rows = ControllerRows();
    for (int s = 0; s < kStateCount; ++s) {
        const State state = static_cast<State>(s);
        SCOPED_TRACE(kStateNames[s]);
        // Most rows leave the state alone and can share this rig, which saves connecting and
        // running frames for each. A row that breaks this rule without asking for a fresh rig
        // would disturb those after it.
        auto shared = std::make_unique<Rig>(state);
        ASSERT_TRUE(shared->ok) << "could not bring the controller into the state";
        for (const ControllerRow& row : rows) {
            const int expected = row.expected[s];
            if (expected == kSkip) {
                continue;
            }
            std::unique_ptr<Rig> own;
            // Built only for rows that ask for it. It is destroyed at the end of the turn, so its
            // grab is stopped before the next row begins.
            if (row.fresh) {
                own = std::make_unique<Rig>(state);
                ASSERT_TRUE(own->ok) << "could not bring the controller into the state";
            }
            Rig& rig = row.fresh ? *own : *shared;
            View want = rig.Look();
            const int result = row.call(rig);
            // The effect is applied after the call because some effects read the slots or the
            // folder as the call left them.
            if (row.effect) {
                row.effect(rig, want);
            }
            const View got = rig.Look();
            EXPECT_EQ(result, expected) << row.name << " in the " << kStateNames[s] << " state";
            const std::string difference = want.Difference(got);
            EXPECT_TRUE(difference.empty())
                << row.name << " in the " << kStateNames[s] << " state changed " << difference;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frame buffer on its own.

enum BufferState { kBufferNew, kHolding, kNoScans, kEmptied, kBufferStateCount };
// Indexed by BufferState, in the order of the enumerators, like the expected results in the rows.
const char* const kBufferStateNames[kBufferStateCount] = {"new", "holding", "created for 0 scans", "emptied"};

constexpr int kBufferWidth = 8;
constexpr int kBufferHeight = 4;
constexpr int kBufferChannels = 2;
constexpr int kBufferFrames = 5;
constexpr int kBufferScans = 2;
// 8 x 4 x 2 = 64 bytes, so a block has 16 + 5 x 64 = 336 bytes.
constexpr int kSlotBytes = kBufferWidth * kBufferHeight * kBufferChannels;

class BufferRig {
public:
    // Each rig has a base name of its own, so that a frame buffer never finds blocks that another
    // row made.
    explicit BufferRig(BufferState state) : m_eState(state), base(camctl_test::UniqueName("badbuf"))
    {
        // Twice the size of a slot. A write of 65 bytes that was wrongly accepted would still read
        // inside this vector, so the test sees a changed block and not a stray read.
        data.assign(kSlotBytes * 2, 0xA5);
        std::memset(&header, 0x3C, sizeof header);
        if (state == kBufferNew) {
            ok = true;
            return;
        }
        // Creating for 0 scans succeeds and gives an object with a geometry but no blocks, which
        // is a state of its own: scan 0 must be refused there too.
        const int scans = state == kNoScans ? 0 : kBufferScans;
        ok = buffer.CreateBuffer(kBufferWidth, kBufferHeight, kBufferChannels, kBufferFrames, CString(base.c_str()),
                                 scans) == 1;
        if (ok && state != kNoScans) {
            for (int scan = 0; scan < kBufferScans; ++scan) {
                auto* block = reinterpret_cast<unsigned char*>(buffer.GetBufferInfo(scan));
                for (int i = 0; i < 16 + kBufferFrames * kSlotBytes; ++i) {
                    // Neighbouring bytes differ and so do the two blocks: block 0 begins 1, 8, 15
                    // and block 1 begins 2, 9, 16. A write to the wrong place or the wrong scan is
                    // therefore very likely to show.
                    block[i] = static_cast<unsigned char>(i * 7 + scan + 1);
                }
            }
        }
        // The blocks are made and filled first and then dropped, so this state is not the same as
        // new: the object has held blocks before.
        if (state == kEmptied) {
            buffer.DeleteBuffer();
        }
    }

    View Look()
    {
        View view;
        view.values["frames"] = buffer.GetBufferCount();
        view.values["scans"] = buffer.GetScanCount();
        view.values["width"] = buffer.GetBufferWidth();
        view.values["height"] = buffer.GetBufferHeight();
        view.values["channels"] = buffer.GetBufferChannels();
        // Both scans are asked for in every state. Where there is no block, this gives -1 for the
        // semaphore and an empty string, so the set of names is always the same.
        for (int scan = 0; scan < kBufferScans; ++scan) {
            const std::string s = std::to_string(scan);
            view.values["semaphore " + s] = BufferInternals::SemaphoreState(buffer, scan);
            const auto* block = reinterpret_cast<const unsigned char*>(buffer.GetBufferInfo(scan));
            view.bytes["block " + s] =
                block != nullptr ? Bytes(block, block + 16 + kBufferFrames * kSlotBytes) : Bytes();
        }
        view.values["out pointer"] = static_cast<long long>(reinterpret_cast<std::intptr_t>(out));
        view.bytes["data"] = data;
        view.bytes["header"] =
            Bytes(reinterpret_cast<unsigned char*>(&header), reinterpret_cast<unsigned char*>(&header) + sizeof header);
        return view;
    }

    BufferState m_eState;
    std::string base;
    CCameraBuffer buffer;
    Bytes data;
    CCameraBufferInfo header;
    // Starts at the address of the header, which is not null and not in any block. A refused read
    // that stores null or a block's address can therefore be told from one that stores nothing.
    unsigned char* out = reinterpret_cast<unsigned char*>(&header);  // the waiting reads' out-argument
    bool ok = false;
};

struct BufferRow {
    BufferRow(std::string n, const std::array<int, kBufferStateCount>& e, std::function<int(BufferRig&)> c,
              std::function<void(BufferRig&, View&)> f = nullptr)
        : name(std::move(n)), expected(e), call(std::move(c)), effect(std::move(f))
    {
    }

    std::string name;
    std::array<int, kBufferStateCount> expected;
    std::function<int(BufferRig&)> call;
    std::function<void(BufferRig&, View&)> effect;  // what a refusal changes on purpose
};

// A refused CreateBuffer lets go of the blocks first and keeps the values it was given.
std::function<void(BufferRig&, View&)> Refused(int width, int height, int channels, int frames, int scans)
{
    // The blocks are gone even when the frame buffer held some before, so both scans have no
    // semaphore and no bytes. The getters, however, show the refused numbers, negative ones
    // included.
    return [=](BufferRig&, View& view) {
        view.values["width"] = width;
        view.values["height"] = height;
        view.values["channels"] = channels;
        view.values["frames"] = frames;
        view.values["scans"] = scans;
        for (int scan = 0; scan < kBufferScans; ++scan) {
            view.values["semaphore " + std::to_string(scan)] = -1;
            view.bytes["block " + std::to_string(scan)] = Bytes();
        }
    };
}

std::vector<BufferRow> BufferRows()
{
    std::vector<BufferRow> rows;
    const std::array<int, kBufferStateCount> fails = {0, 0, 0, 0};
    // The read is an argument of this call and is finished before the body runs, so the comparison
    // sees the pointer as the read left it. Writing 2 for a touched pointer keeps that failure
    // apart from a pointer that was merely returned.
    auto outWritten = [](BufferRig& r, const CCameraBufferInfo* result) {
        // 0: null and the out-argument untouched; 2: the out-argument was written anyway.
        return r.out != reinterpret_cast<unsigned char*>(&r.header) ? 2 : Ptr(result);
    };

    // Scans no state holds, and scan 0, which only the holding state holds.
    for (int scan : {-1, kBufferScans, INT_MAX, INT_MIN, 0}) {
        const std::string s = std::to_string(scan);
        const std::array<int, kBufferStateCount> expected =
            scan == 0 ? std::array<int, kBufferStateCount>{0, kSkip, 0, 0} : fails;
        const std::array<int, kBufferStateCount> lockExpected =
            scan == 0 ? std::array<int, kBufferStateCount>{0, kSkip, 0, 0} : fails;
        rows.push_back(
            {"ClearBuffer(" + s + ")", expected, [scan](BufferRig& r) { return r.buffer.ClearBuffer(scan); }});
        rows.push_back(
            {"GetBufferInfo(" + s + ")", expected, [scan](BufferRig& r) { return Ptr(r.buffer.GetBufferInfo(scan)); }});
        rows.push_back({"GetBufferInfo(" + s + ") const", expected, [scan](BufferRig& r) {
                            return Ptr(static_cast<const CCameraBuffer&>(r.buffer).GetBufferInfo(scan));
                        }});
        rows.push_back(
            {"GetBufferData(" + s + ")", expected, [scan](BufferRig& r) { return Ptr(r.buffer.GetBufferData(scan)); }});
        rows.push_back({"GetBufferData(" + s + ", 0)", expected,
                        [scan](BufferRig& r) { return Ptr(r.buffer.GetBufferData(scan, 0)); }});
        rows.push_back({"GetBufferData(" + s + ", 0) const", expected, [scan](BufferRig& r) {
                            return Ptr(static_cast<const CCameraBuffer&>(r.buffer).GetBufferData(scan, 0));
                        }});
        rows.push_back({"GetBufferData(" + s + ", &out)", expected, [scan, outWritten](BufferRig& r) {
                            // A refused read must hand out no pointer and must not take a
                            // semaphore. The view checks the second part through the semaphore
                            // states.
                            return outWritten(r, r.buffer.GetBufferData(scan, &r.out));
                        }});
        rows.push_back({"GetBufferData(" + s + ", 0, &out)", expected, [scan, outWritten](BufferRig& r) {
                            return outWritten(r, r.buffer.GetBufferData(scan, 0, &r.out));
                        }});
        rows.push_back({"SetBufferInfo(" + s + ", header)", expected,
                        [scan](BufferRig& r) { return r.buffer.SetBufferInfo(scan, &r.header); }});
        rows.push_back({"SetBufferData(" + s + ", 0, data, 1)", expected,
                        [scan](BufferRig& r) { return r.buffer.SetBufferData(scan, 0, r.data.data(), 1); }});
        rows.push_back({"SetBufferData(" + s + ", 0, header, data, 1)", expected,
                        [scan](BufferRig& r) { return r.buffer.SetBufferData(scan, 0, &r.header, r.data.data(), 1); }});
        // With no such scan there is no semaphore to wait for, so the call has to come back with
        // false at once.
        rows.push_back({"Lock(" + s + ")", lockExpected, [scan](BufferRig& r) { return r.buffer.Lock(scan) ? 1 : 0; }});
        rows.push_back({"Unlock(" + s + ")", lockExpected, [scan](BufferRig& r) { return r.buffer.Unlock(scan); }});
    }

    // Slots and lengths outside the block of a held scan, and null pointers.
    for (int frame : {-1, kBufferFrames, INT_MAX, INT_MIN}) {
        const std::string f = std::to_string(frame);
        rows.push_back({"GetBufferData(0, " + f + ")", fails,
                        [frame](BufferRig& r) { return Ptr(r.buffer.GetBufferData(0, frame)); }});
        rows.push_back({"GetBufferData(0, " + f + ", &out)", fails, [frame, outWritten](BufferRig& r) {
                            return outWritten(r, r.buffer.GetBufferData(0, frame, &r.out));
                        }});
        rows.push_back({"SetBufferData(0, " + f + ", data, 1)", fails,
                        [frame](BufferRig& r) { return r.buffer.SetBufferData(0, frame, r.data.data(), 1); }});
        rows.push_back({"SetBufferData(0, " + f + ", header, data, 1)", fails, [frame](BufferRig& r) {
                            return r.buffer.SetBufferData(0, frame, &r.header, r.data.data(), 1);
                        }});
    }
    // The last slot is used in the row with a header: it begins at 16 + 4 x 64 = 272, so 65 bytes
    // would end at 337, one past the block of 336. A negative length would be huge if it were
    // taken as an unsigned size.
    for (int length : {kSlotBytes + 1, -1, INT_MAX, INT_MIN}) {
        const std::string n = std::to_string(length);
        rows.push_back({"SetBufferData(0, 0, data, " + n + ")", fails,
                        [length](BufferRig& r) { return r.buffer.SetBufferData(0, 0, r.data.data(), length); }});
        rows.push_back({"SetBufferData(0, 4, header, data, " + n + ")", fails, [length](BufferRig& r) {
                            return r.buffer.SetBufferData(0, 4, &r.header, r.data.data(), length);
                        }});
    }
    // The null pointer constant selects the overload with the out-pointer. A plain 0 would have
    // meant slot 0.
    rows.push_back(
        {"GetBufferData(0, null)", fails, [](BufferRig& r) { return Ptr(r.buffer.GetBufferData(0, nullptr)); }});
    rows.push_back(
        {"GetBufferData(0, 0, null)", fails, [](BufferRig& r) { return Ptr(r.buffer.GetBufferData(0, 0, nullptr)); }});
    rows.push_back({"SetBufferInfo(0, null)", fails, [](BufferRig& r) { return r.buffer.SetBufferInfo(0, nullptr); }});
    rows.push_back(
        {"SetBufferData(0, 0, null, 1)", fails, [](BufferRig& r) { return r.buffer.SetBufferData(0, 0, nullptr, 1); }});
    // Either pointer may be the null one, and in both cases nothing may be stored. If the good
    // half were written first, the block would show it.
    rows.push_back({"SetBufferData(0, 0, null, data, 1)", fails,
                    [](BufferRig& r) { return r.buffer.SetBufferData(0, 0, nullptr, r.data.data(), 1); }});
    rows.push_back({"SetBufferData(0, 0, header, null, 1)", fails,
                    [](BufferRig& r) { return r.buffer.SetBufferData(0, 0, &r.header, nullptr, 1); }});
    // The row deletes once. In the emptied state that is the second time, and in the others there
    // is no block to delete. It is skipped while holding, where the blocks would really go.
    rows.push_back({"DeleteBuffer() twice", {0, kSkip, 0, 0}, [](BufferRig& r) {
                        r.buffer.DeleteBuffer();
                        return 0;
                    }});

    // Geometries, scan counts and names CreateBuffer refuses, before or while creating the blocks.
    struct Creation {
        const char* what;
        int width, height, channels, frames, scans;
        std::string name;  // empty: the rig's own base name
    };
    // 65536 x 32768 is 2^31, one more than an int holds, and 65536 x 65536 is 2^32, which is 0 in
    // 32 bits. Two frames of 2147483640 bytes and the 16-byte header make exactly 2^32, so here
    // each frame fits and the block does not. The long name adds 400 characters to the base.
    const Creation creations[] = {
        {"negative width", -1, 4, 2, 5, 1, ""},
        {"negative height", 8, INT_MIN, 2, 5, 1, ""},
        {"negative channels", 8, 4, -2, 5, 1, ""},
        {"negative frames", 8, 4, 2, -1, 1, ""},
        {"frames INT_MIN", 8, 4, 2, INT_MIN, 1, ""},
        {"negative scans", 8, 4, 2, 5, -1, ""},
        {"frame of 2^31 bytes", 65536, 32768, 1, 1, 1, ""},
        {"frame whose product wraps to 0", 65536, 65536, 1, 1, 1, ""},
        {"block of 2^32 bytes", 2147483640, 1, 1, 2, 1, ""},
        {"everything INT_MAX", INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, ""},
        {"a name too long", 8, 4, 2, 5, 1, std::string(400, 'x')},
    };
    // Copied into a vector so that further cases can be added below, some of them for one platform
    // only.
    std::vector<Creation> refused(std::begin(creations), std::end(creations));
#if !defined(_WIN32)
    // Names that would leave the POSIX shared-memory namespace; Windows names its objects its
    // own way.
    refused.push_back({"a name with a slash", 8, 4, 2, 5, 1, "bad/name"});
    refused.push_back({"a name with ..", 8, 4, 2, 5, 1, ".."});
#endif
    // A negative frame count with a frame of 1 to 16 bytes gives a block size of 0 to 15 bytes,
    // under the size limit; a block smaller than its header would then be cleared for about 4 GiB.
    refused.push_back({"frames -1 of 12 bytes", 2, 2, 3, -1, 1, ""});
    for (const Creation& c : refused) {
        rows.push_back({std::string("CreateBuffer(") + c.what + ")", fails,
                        [c](BufferRig& r) {
                            // A name from the table is appended to the rig's base. Without one,
                            // the call reuses the name of the blocks the rig may be holding.
                            const std::string name = c.name.empty() ? r.base : r.base + c.name;
                            return r.buffer.CreateBuffer(c.width, c.height, c.channels, c.frames, CString(name.c_str()),
                                                         c.scans);
                        },
                        Refused(c.width, c.height, c.channels, c.frames, c.scans)});
    }
    return rows;
}

// The same comparison as for the controller, but with a new rig for every row. That costs little
// here, as no camera has to be connected, and it allows rows that drop the blocks.
TEST(BadInput, FrameBufferOperationsFailAndChangeNothing)
{
    const std::vector<BufferRow> rows = BufferRows();
    for (int s = 0; s < kBufferStateCount; ++s) {
        const BufferState state = static_cast<BufferState>(s);
        SCOPED_TRACE(kBufferStateNames[s]);
        for (const BufferRow& row : rows) {
            const int expected = row.expected[s];
            if (expected == kSkip) {
                continue;
            }
            // Each row on a frame buffer of its own: some refusals let go of the blocks.
            BufferRig rig(state);
            ASSERT_TRUE(rig.ok);
            View want = rig.Look();
            const int result = row.call(rig);
            if (row.effect) {
                row.effect(rig, want);
            }
            const View got = rig.Look();
            EXPECT_EQ(result, expected) << row.name << " on a " << kBufferStateNames[s] << " frame buffer";
            const std::string difference = want.Difference(got);
            EXPECT_TRUE(difference.empty())
                << row.name << " on a " << kBufferStateNames[s] << " frame buffer changed " << difference;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The block reader: companions and headers that a hostile or broken writer leaves. A reader
// refuses every geometry the block and its companion cannot hold, with the reason, at Open and
// whenever it takes the geometry again after the acquisition changed, and then reads nothing.

constexpr int kReaderSlots = 3;

// A block of kReaderSlots slots of the small camera's frames with its companion, written by a
// claimed writer (every byte of slot j is j + 1), and the companion mapped for a hostile writer's
// stores.
class ReaderRig {
public:
    // Returns early when a step fails, so ok and the null handles tell the destructor and the test
    // how far it came.
    ReaderRig() : base(camctl_test::UniqueName("badread")), block(CameraBlockName(base, 0))
    {
        // The writer is claimed before the first frame, and its format string is the one a reader
        // later finds in the geometry.
        ok = buffer.CreateBuffer(kWidth, kHeight, kChannels, kReaderSlots, CString(base.c_str()), 1) == 1 &&
             buffer.ClaimWriter(0, "bgra8") == 1;
        if (!ok) {
            return;
        }
        buffer.BeginAcquisition(0, 1, 0);
        // Each frame takes the same path: begin, fill, publish, wake the readers. Slot 2 is
        // published last, so the newest frame consists of bytes of value 3.
        for (int slot = 0; slot < kReaderSlots; ++slot) {
            std::memset(buffer.BeginFrame(0, slot), slot + 1, kFrameBytes);
            buffer.PublishFrame(0, slot, 1, 0, CCameraFrameStamp());
            buffer.WakeReaders(0);
        }
        // Opened by name as a second, writable view of the same memory. What a row stores through
        // it is what a reader finds, with no checks by the frame buffer in between.
        m_hCompanion = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CameraCompanionName(block).c_str());
        companion =
            m_hCompanion != nullptr
                ? static_cast<CCameraCompanion*>(MapViewOfFile(m_hCompanion, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0))
                : nullptr;
        ok = companion != nullptr;
    }
    ~ReaderRig()
    {
        // Both parts are tested for null, because the constructor may have stopped before either
        // existed. The view goes before the handle of its mapping.
        if (companion != nullptr) {
            UnmapViewOfFile(companion);
        }
        if (m_hCompanion != nullptr) {
            CloseHandle(m_hCompanion);
        }
    }
    ReaderRig(const ReaderRig&) = delete;
    ReaderRig& operator=(const ReaderRig&) = delete;

    // A new acquisition, as a writer that took the block announces: readers take the geometry again.
    void BumpAcquisition()
    {
        // The field is a plain integer in shared memory, so it is made atomic just for this step.
        // Release order puts the stores made before it ahead of the new number, so a reader that
        // sees the number with acquire order sees the altered companion too. It must therefore
        // follow the stores.
        std::atomic_ref<std::uint32_t>(companion->m_nAcquisition).fetch_add(1, std::memory_order_release);
    }

    // Declared before the block's name, which is built from it in the initialiser list. Members
    // are initialised in the order of declaration.
    std::string base;
    std::string block;
    CCameraBuffer buffer;
    CCameraCompanion* companion = nullptr;
    bool ok = false;

private:
    HANDLE m_hCompanion = nullptr;
};

struct HostileCompanion {
    const char* what;
    std::function<void(CCameraCompanion&)> leave;  // what the hostile writer leaves
    const char* reason;                            // a part of the reader's reason
    // False for the version, the sizes and the magic, for which the test tries Open alone.
    bool taken = true;                             // also read again after an acquisition change
};

// Stores the numbers as they are, without checking that they agree. The frame bytes are given
// separately so that a row can make them match a wrapped product or contradict the right one.
void StoreGeometry(CCameraCompanion& c, std::uint32_t slots, int width, int height, int bytesPerPixel, int frameBytes)
{
    c.m_nSlots = slots;
    c.m_nWidth = width;
    c.m_nHeight = height;
    c.m_nBytesPerPixel = bytesPerPixel;
    c.m_nFrameBytes = frameBytes;
}

std::vector<HostileCompanion> HostileCompanions()
{
    // Two kinds of refusal are told apart: numbers that make no frame at all, and a sound frame
    // with more slots than the memory has room for. Only a part of the text is compared, so the
    // rest of the wording may change.
    const char* const kNoGeometry = "not a geometry a block can have";
    const char* const kCannotHold = "cannot hold";
    // 46341 x 46341 is 2147488281, and less 2^32 that is -2147479015, the value an int would hold
    // after wrapping. The companion states this wrapped value, so comparing it with a 32-bit
    // product would find them equal. For the slots, 100000 x 96 bytes is far beyond the three
    // slots the block was made for, and 2^31 slots would turn negative as an int.
    return {
        // 2^30 x 2^30 x 64 is 2^66 bytes: 0 in 64 bits.
        {"a product that wraps to 0", [](CCameraCompanion& c) { StoreGeometry(c, 4, 1 << 30, 1 << 30, 64, 0); },
         kNoGeometry},
        // 65535 x 42009217 x 6700417 is 2^64 - 1: -1 in the stated frame bytes.
        {"a product that wraps to 2^64 - 1",
         [](CCameraCompanion& c) { StoreGeometry(c, 1, 65535, 42009217, 6700417, -1); }, kNoGeometry},
        {"a product beyond 2^31 - 1",
         [](CCameraCompanion& c) { StoreGeometry(c, 1, 46341, 46341, 1, 2147488281 - 4294967296LL); }, kNoGeometry},
        {"frame bytes that disagree",
         [](CCameraCompanion& c) { StoreGeometry(c, kReaderSlots, kWidth, kHeight, kChannels, kFrameBytes - 1); },
         kNoGeometry},
        {"a negative width",
         [](CCameraCompanion& c) { StoreGeometry(c, kReaderSlots, -kWidth, kHeight, kChannels, -kFrameBytes); },
         kNoGeometry},
        {"two negative factors",
         [](CCameraCompanion& c) { StoreGeometry(c, kReaderSlots, -kWidth, -kHeight, kChannels, kFrameBytes); },
         kNoGeometry},
        {"negative bytes per pixel",
         [](CCameraCompanion& c) { StoreGeometry(c, kReaderSlots, kWidth, kHeight, -kChannels, -kFrameBytes); },
         kNoGeometry},
        {"a zero height", [](CCameraCompanion& c) { StoreGeometry(c, kReaderSlots, kWidth, 0, kChannels, 0); },
         kNoGeometry},
        {"0 slots", [](CCameraCompanion& c) { StoreGeometry(c, 0, kWidth, kHeight, kChannels, kFrameBytes); },
         kCannotHold},
        {"2^31 slots", [](CCameraCompanion& c) { StoreGeometry(c, 0x80000000u, 1, 1, 1, 1); }, kCannotHold},
        {"slots past the block's end",
         [](CCameraCompanion& c) { StoreGeometry(c, 100000, kWidth, kHeight, kChannels, kFrameBytes); }, kCannotHold},
        {"2^31 - 1 slots of 2^31 - 1 bytes",
         [](CCameraCompanion& c) { StoreGeometry(c, 0x7FFFFFFFu, 0x7FFFFFFF, 1, 1, 0x7FFFFFFF); }, kCannotHold},
        // One byte a frame: the block holds the slots, the companion not their records.
        {"more slots than the companion has records", [](CCameraCompanion& c) { StoreGeometry(c, 1000, 1, 1, 1, 1); },
         kCannotHold},
        {"a format without a NUL", [](CCameraCompanion& c) { std::memset(c.m_Format, 'A', sizeof c.m_Format); },
         "format"},
        {"another version", [](CCameraCompanion& c) { c.m_nVersion = 2; }, "not one this library can read", false},
        {"another header size", [](CCameraCompanion& c) { c.m_nHeaderSize = 64; }, "not one this library can read",
         false},
        {"another record size", [](CCameraCompanion& c) { c.m_nRecordSize = 0xFFFFFFFFu; },
         "not one this library can read", false},
        {"another magic", [](CCameraCompanion& c) { c.m_Magic[0] = 'X'; }, "not one this library can read", false},
    };
}

// Each entry is tried at the two moments a reader takes a geometry: when it opens the block, and
// when it notices a new acquisition. Each part has a block of its own, because the entry spoils
// the companion for good.
TEST(BadInput, BlockReaderRefusesCompanionsTheBlockCannotHold)
{
    for (const HostileCompanion& hostile : HostileCompanions()) {
        SCOPED_TRACE(hostile.what);
        {
            // At Open: refused with the reason, holding nothing.
            ReaderRig rig;
            ASSERT_TRUE(rig.ok);
            hostile.leave(*rig.companion);
            CCameraBlockReader reader;
            EXPECT_EQ(reader.Open(rig.block.c_str()), -1);
            EXPECT_NE(std::string(reader.GetReason()).find(hostile.reason), std::string::npos) << reader.GetReason();
            EXPECT_FALSE(reader.IsOpen());
            // After a refused Open no part of the geometry may be left in the reader, which the
            // frame size of 0 shows.
            EXPECT_EQ(reader.GetGeometry().m_nFrameBytes, 0);
        }
        if (!hostile.taken) {
            continue;
        }
        // Taken again after a change of the acquisition: refused with the reason at every read,
        // the geometry the reader had kept, the destination untouched.
        ReaderRig rig;
        ASSERT_TRUE(rig.ok);
        CCameraBlockReader reader;
        ASSERT_EQ(reader.Open(rig.block.c_str()), 1) << reader.GetReason();
        Bytes frame(kFrameBytes, 0xEE);
        CCameraFrameRecord record;
        // A good read comes first. It proves that the block was readable before it was spoiled,
        // and it gives the reader a geometry to keep.
        ASSERT_EQ(reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kWhole);
        EXPECT_EQ(frame[0], kReaderSlots);
        hostile.leave(*rig.companion);
        // The stores come first and the new number second, the order in which a reader expects
        // them. Without the change of number, the reader would have no cause to take the geometry
        // again.
        rig.BumpAcquisition();
        // The good read has filled the destination with a frame, so it is reset to a value that no
        // slot contains, since the slots hold 1, 2 and 3.
        std::fill(frame.begin(), frame.end(), 0xEE);
        // One change is followed by three reads, and all of them must be refused. A reader that
        // noted the new acquisition before checking the geometry would refuse once and then read
        // on. Even slot -1 gives the reason of the geometry, so that check comes before the one of
        // the slot.
        for (int slot : {-1, 0, kReaderSlots - 1}) {
            EXPECT_EQ(reader.ReadFrame(slot, frame.data(), frame.size(), &record), CCameraBlockReader::kError) << slot;
            EXPECT_NE(std::string(reader.GetReason()).find(hostile.reason), std::string::npos) << reader.GetReason();
        }
        EXPECT_EQ(frame, Bytes(kFrameBytes, 0xEE));
        // The geometry from Open is still there in full. If single fields were taken over before
        // the check was finished, the reader would be left with a mixture.
        const CCameraBlockGeometry& kept = reader.GetGeometry();
        EXPECT_EQ(kept.m_nWidth, kWidth);
        EXPECT_EQ(kept.m_nHeight, kHeight);
        EXPECT_EQ(kept.m_nBytesPerPixel, kChannels);
        EXPECT_EQ(kept.m_nSlots, kReaderSlots);
        EXPECT_EQ(kept.m_nFrameBytes, kFrameBytes);
        EXPECT_STREQ(kept.m_Format, "bgra8");
    }
}

// Frame numbers no writer of this geometry stores, and geometries for a block without a
// companion whose products wrap: no frame, and refused, with nothing read or taken.
TEST(BadInput, BlockReaderRefusesFrameNumbersAndGeometriesOutsideTheBlock)
{
    ReaderRig rig;
    ASSERT_TRUE(rig.ok);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(rig.block.c_str()), 1) << reader.GetReason();
    Bytes frame(kFrameBytes, 0xEE);
    CCameraFrameRecord record;
    // A writer of three slots stores 1 to 3, with 0 for no frame yet, so -1 and 4 are the nearest
    // values that cannot occur. Each has to read as no frame, since a slot taken from it would lie
    // outside the ring.
    for (int number : {INT_MIN, -1, kReaderSlots + 1, INT_MAX}) {
        SCOPED_TRACE(number);
        // Written straight into the header, past the writer's own calls, which would store only
        // numbers that fit the ring.
        StoreHeader(rig.buffer.GetBufferInfo(0), 1, 0, number);
        EXPECT_EQ(reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kNoFrame);
        EXPECT_EQ(frame, Bytes(kFrameBytes, 0xEE));
    }

    // A block without a companion: the caller's geometry is checked as the companion's is.
    const std::string bare = camctl_test::UniqueName("badbare");
    // One page of 4096 bytes under a name that has no companion beside it. The reader can learn
    // the size of the block but not how it is divided.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, bare.c_str());
    ASSERT_NE(mapping, nullptr);
    CCameraBlockReader without;
    ASSERT_EQ(without.Open(bare.c_str()), 1) << without.GetReason();
    ASSERT_FALSE(without.HasCompanion());
    struct Geometry {
        int width, height, bytesPerPixel, slots;
    };
    const Geometry geometries[] = {
        {1 << 30, 1 << 30, 16, 1},             // 2^64 bytes: 0 in 64 bits
        {65535, 42009217, 6700417, 1},         // 2^64 - 1
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // wraps to 2^63 + 2^31 - 1 ... and beyond
        {-1, -1, 1, 1},                        // (2^64 - 1)^2 is 1 in 64 bits
        {46341, 46341, 1, 1},                  // above 2^31 - 1
        {8, 8, 1, 0},
        {8, 8, 1, -1},
        {8, 8, 1, 64},  // 16 + 4096 bytes: past the block
    };
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(std::to_string(g.width) + " x " + std::to_string(g.height) + " x " +
                     std::to_string(g.bytesPerPixel) + ", " + std::to_string(g.slots) + " slots");
        EXPECT_EQ(without.SetGeometry(g.width, g.height, g.bytesPerPixel, g.slots), 0);
        // The geometry must still be empty after every refusal, so that the read below fails for
        // lack of one and touches nothing.
        EXPECT_EQ(without.GetGeometry().m_nSlots, 0);
        EXPECT_EQ(without.GetGeometry().m_nFrameBytes, 0);
        EXPECT_EQ(without.ReadFrame(0, frame.data(), frame.size(), &record), CCameraBlockReader::kError);
    }
    // A slot has 64 bytes, so 63 slots end at byte 4048 and one more would end at 4112, past the
    // 4096. The success also shows that the refusals before it did not leave the reader unusable.
    EXPECT_EQ(without.SetGeometry(8, 8, 1, 63), 1);  // 16 + 4032 bytes: the whole block
    without.Close();
    CloseHandle(mapping);
}

// ---------------------------------------------------------------------------------------------
// The image library's image.

enum ImageState { kEmptyImage, kColourImage, kWideGreyImage, kImageStateCount };
// Indexed by ImageState. The last number of each name is the count of 8-bit channels, which the
// region rows depend on.
const char* const kImageStateNames[kImageStateCount] = {"empty", "5 x 3 x 3", "4 x 2 x 2"};

class ImageRig {
public:
    // Makes one of three images. The empty one returns before CreateImage, so it has no pixels at
    // all.
    explicit ImageRig(ImageState state)
    {
        destination.assign(64, 0xEE);
        // An existing file with known contents, so that a refused save to this path can be caught
        // cutting or replacing it.
        folder.Write("keep.bmp", "keep");
        if (state == kEmptyImage) {
            return;
        }
        const bool colour = state == kColourImage;
        image.CreateImage(colour ? 5 : 4, colour ? 3 : 2, 8, colour ? 3 : 2);
        for (int i = 0; i < image.GetImageSize(); ++i) {
            // Neighbouring bytes differ, so a pixel that was moved or overwritten is likely to
            // show.
            image.GetImageBuffer()[i] = static_cast<char>(i * 13 + 1);
        }
    }

    View Look()
    {
        View view;
        AddImage(view, "image", image);
        view.bytes["destination"] = destination;
        AddFolder(view, folder.Dir());
        return view;
    }

    CZeqImageData image;
    Bytes destination;
    CScratchFolder folder;
};

// Unlike the other tables, this one has no effect: none of these calls may change anything, not
// even on purpose.
struct ImageRow {
    std::string name;
    std::array<int, kImageStateCount> expected;
    std::function<int(ImageRig&)> call;
};

std::vector<ImageRow> ImageRows()
{
    std::vector<ImageRow> rows;
    const std::array<int, kImageStateCount> fails = {0, 0, 0};
    struct Geometry {
        int width, height, depth, channels;
    };
    // Depth 8 is the only one the rows leave out, and the channel counts 0 and 9 are refused on
    // either side of those that are not tried. 65536 x 32768 is 2^31 bytes, one more than an int
    // holds. A refused CreateImage has to keep the image that was there, whereas a refused
    // CreateBuffer drops its blocks.
    const Geometry geometries[] = {
        {0, 1, 8, 1},
        {1, 0, 8, 1},
        {-1, 1, 8, 1},
        {1, -1, 8, 1},
        {1, 1, 7, 1},
        {1, 1, 16, 1},
        {1, 1, -8, 1},
        {1, 1, 8, 0},
        {1, 1, 8, 9},
        {1, 1, 8, -1},
        {46341, 46341, 8, 1},
        {65536, 32768, 8, 1},
        {65536, 65536, 8, 1},
        {INT_MAX, INT_MAX, 8, 4},
        {INT_MIN, INT_MIN, 8, INT_MIN},
    };
    for (const Geometry& g : geometries) {
        std::ostringstream label;
        label << "CreateImage(" << g.width << ", " << g.height << ", " << g.depth << ", " << g.channels << ")";
        rows.push_back({label.str(), fails,
                        [g](ImageRig& r) { return r.image.CreateImage(g.width, g.height, g.depth, g.channels); }});
    }
    struct Region {
        int left, top, width, height, channels;
    };
    // Made for the 5 x 3 image with 3 channels. Left 1 with width 5 ends at 6, and top 1 with
    // height 3 ends at 4, each one too far. The counts 1 and 4 are wrong for both images. On the
    // image with 2 channels the rows with 3 fail for the channels already.
    const Region regions[] = {
        {-1, 0, 1, 1, 3},
        {0, -1, 1, 1, 3},
        {0, 0, 0, 1, 3},
        {0, 0, 1, 0, 3},
        {5, 0, 1, 1, 3},
        {0, 3, 1, 1, 3},
        {1, 0, 5, 1, 3},
        {0, 1, 1, 3, 3},
        {4, 0, INT_MAX, 1, 3},
        {0, 2, 1, INT_MAX, 3},
        {INT_MAX, INT_MAX, 1, 1, 3},
        {INT_MIN, 0, 1, 1, 3},
        {0, 0, -5, -5, 3},
        {0, 0, 1, 1, 1},
        {0, 0, 1, 1, 4},
        {0, 0, 1, 1, INT_MIN},
    };
    for (const Region& g : regions) {
        std::ostringstream label;
        label << "GetSubImage(" << g.left << ", " << g.top << ", " << g.width << ", " << g.height << ", " << g.channels
              << ", destination)";
        rows.push_back({label.str(), fails, [g](ImageRig& r) {
                            return r.image.GetSubImage(g.left, g.top, g.width, g.height, g.channels,
                                                       r.destination.data());
                        }});
    }
    // The channel count is asked from the image itself, so in the two filled images the null
    // destination is the only thing wrong.
    rows.push_back({"GetSubImage(0, 0, 1, 1, channels, null)", fails,
                    [](ImageRig& r) { return r.image.GetSubImage(0, 0, 1, 1, r.image.GetChannels(), nullptr); }});

    const std::pair<std::string, std::function<CString(const CScratchFolder&)>> paths[] = {
        {"\"\"", [](const CScratchFolder&) { return CString(""); }},
        {"noext", [](const CScratchFolder& t) { return File(t, "noext"); }},
        {"x.tif", [](const CScratchFolder& t) { return File(t, "x.tif"); }},
        {".png", [](const CScratchFolder& t) { return File(t, ".png"); }},
        {"x.png.", [](const CScratchFolder& t) { return File(t, "x.png."); }},
        {"missing/x.png", [](const CScratchFolder& t) { return File(t, "missing/x.png"); }},
        {"folder/", [](const CScratchFolder& t) { return CString((t.Dir().string() + "/").c_str()); }},
        {"keep.bmp/x.bmp", [](const CScratchFolder& t) { return File(t, "keep.bmp/x.bmp"); }},
        {"4096 characters", [](const CScratchFolder& t) { return File(t, std::string(4096, 'p') + ".png"); }},
    };
    for (const auto& [label, path] : paths) {
        // 95 is an ordinary quality, so the path is what gets refused. The path is built in the
        // folder of the rig that runs the row.
        rows.push_back({"SaveImage(" + label + ", 95)", fails,
                        [path = path](ImageRig& r) { return r.image.SaveImage(path(r.folder), 95); }});
    }
    // What a format cannot hold, and an empty image in every format: the file already at the path
    // stays as it was.
    for (const char* name : {"keep.bmp", "x.jpg", "x.png", "x.pgm"}) {
        // True for the two formats that cannot store the image with 2 channels. PNG and PGM can,
        // so they are skipped for it, and the colour image is skipped for every format.
        const bool grey16 = std::string(name) == "keep.bmp" || std::string(name) == "x.jpg";
        // The captured pointer refers to a string literal, which outlives the loop, so no copy is
        // needed here.
        rows.push_back({std::string("SaveImage(") + name + ", 95)",
                        {0, kSkip, grey16 ? 0 : kSkip},
                        [name](ImageRig& r) { return r.image.SaveImage(File(r.folder, name), 95); }});
    }
    // The image is refused whatever the quality is, and no x.jpg may be left in the folder. The
    // colour image is skipped because the format can store it.
    for (int quality : {INT_MIN, -1, 0, 101, INT_MAX}) {
        rows.push_back({"SaveImage(x.jpg, " + std::to_string(quality) + ") of 16-bit grey",
                        {0, kSkip, 0},
                        [quality](ImageRig& r) { return r.image.SaveImage(File(r.folder, "x.jpg"), quality); }});
    }
    // Only the empty image must give null here. The filled ones have a buffer, so the row does not
    // apply to them.
    rows.push_back({"GetImageBuffer()", {0, kSkip, kSkip}, [](ImageRig& r) { return Ptr(r.image.GetImageBuffer()); }});
    return rows;
}

TEST(BadInput, ImageOperationsFailAndChangeNothing)
{
    const std::vector<ImageRow> rows = ImageRows();
    for (int s = 0; s < kImageStateCount; ++s) {
        SCOPED_TRACE(kImageStateNames[s]);
        for (const ImageRow& row : rows) {
            const int expected = row.expected[s];
            if (expected == kSkip) {
                continue;
            }
            // A new image for every row, so no row can lean on what an earlier one left behind.
            ImageRig rig(static_cast<ImageState>(s));
            const View want = rig.Look();
            const int result = row.call(rig);
            const View got = rig.Look();
            EXPECT_EQ(result, expected) << row.name << " on an image " << kImageStateNames[s];
            const std::string difference = want.Difference(got);
            EXPECT_TRUE(difference.empty())
                << row.name << " on an image " << kImageStateNames[s] << " changed " << difference;
        }
    }
}

}  // namespace
