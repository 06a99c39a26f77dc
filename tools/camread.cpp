// camread: reads a shared frame block by its name from any process: what it holds, a saved frame,
// or the frames as they arrive.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "CameraBlock.h"
#include "SapCameraFile.h"
#include "ToolOptions.h"
#include "ToolSignals.h"
#include "ToolText.h"
#include "ZeqImageData.h"
#include "ZeqImageStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;
using camctl_tools::CToolOption;
using camctl_tools::OptionValueError;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

const int kExitFailure = 1;
const int kExitUsage = 2;
// Reads of a slot that the writer keeps overwriting before a copy is given up as torn.
const int kReadAttempts = 64;
// How long a slot may stay marked as being written while its writer stores no frame before it
// counts as never to be finished.
const std::chrono::milliseconds kStuckAfter(1000);
// How often --watch looks at the block when nothing wakes it: a writer killed outright wakes
// nobody, and only a look at it tells that it has gone.
const unsigned int kWatchLookMs = 200;
// Geometries a writer may change to, one after another, while one frame is read, before camread
// gives up on it.
const int kMaxGeometryChanges = 8;

struct COptions {
    std::string m_strName;
    int m_nWidth = 0;  // 0: not given
    int m_nHeight = 0;
    int m_nChannels = 0;
    int m_nSlots = 0;
    std::string m_strLike;
    int m_nSlot = -1;  // -1: the newest
    std::string m_strSave;
    bool m_bWatch = false;

    // Leaves --slots out; Run tests m_nSlots beside it where it tells the user that geometry
    // options are ignored.
    bool GeometryGiven() const { return m_nWidth != 0 || m_nHeight != 0 || m_nChannels != 0 || !m_strLike.empty(); }
};

void PrintHelp()
{
    std::printf(
        "Usage: camread NAME [--save FILE [--slot K] | --watch]\n"
        "       camread NAME (--width W --height H [--channels C] | --like CONFIG) [--slots F] [...]\n"
        "Opens the shared frame block NAME (for example Sapera_00_SCAN_000) read-only, without creating\n"
        "it, and prints its header and what its companion block tells: geometry, pixel format, writer,\n"
        "frames stored and dropped, and the newest frame's sequence number and time.\n"
        "\n"
        "  --save FILE      save the newest whole frame to FILE; the extension picks the format\n"
        "                   (.png, .pgm, .ppm, .bmp, .jpg)\n"
        "  --slot K         with --save: save slot K (0 to F - 1) instead of the newest frame\n"
        "  --watch          print each new frame as it arrives (sequence, rate, frames missed or dropped,\n"
        "                   a restarted, stopped or killed writer, one of another geometry) until Ctrl-C\n"
        "  --help           this text\n"
        "\n"
        "A block written without a companion does not record its geometry; give the one its writer uses:\n"
        "  --width W        frame width in pixels\n"
        "  --height H       frame height in lines\n"
        "  --channels C     bytes per pixel, 1 to 8 (default 1)\n"
        "  --like CONFIG    take width, height and bytes per pixel from a simulated camera's file\n"
        "  --slots F        frame slots in the block (default 10, as camgrab's)\n"
        "Such a block's copies cannot be checked for being whole.\n"
        "\n"
        "Exits with 0; 1 when the block cannot be opened or read, or the frame cannot be saved (camread\n"
        "says why); 2 for a bad command line.\n");
}

bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    const auto name = [&options](const std::string& word, std::string& refused) {
        if (!options.m_strName.empty()) {
            refused = "one block name only, not \"" + options.m_strName + "\" and \"" + word + "\"";
            return false;
        }
        options.m_strName = word;
        return true;
    };
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        const std::string& arg = option.m_strName;
        const std::string& value = option.m_strValue;
        const char* text = value.c_str();
        if (arg == "--watch") {
            options.m_bWatch = true;
            return true;
        }
        if (arg == "--like" || arg == "--save") {
            (arg == "--like" ? options.m_strLike : options.m_strSave) = value;
            expected = "a file name";
            return !value.empty();
        }
        if (arg == "--width" || arg == "--height") {
            expected = "a number from 1 to 65535";
            return ParseInt(text, 1, 65535, arg == "--width" ? options.m_nWidth : options.m_nHeight);
        }
        if (arg == "--channels") {
            expected = "a number of bytes per pixel from 1 to 8";
            return ParseInt(text, 1, 8, options.m_nChannels);
        }
        if (arg == "--slots") {
            expected = "a number from 1";
            return ParseInt(text, 1, 1000000, options.m_nSlots);
        }
        expected = "a slot number from 0";  // --slot
        return ParseInt(text, 0, 1000000, options.m_nSlot);
    };
    if (!ReadOptions(argc, argv, {"--watch"},
                     {"--width", "--height", "--channels", "--slots", "--like", "--slot", "--save"}, name, take,
                     error)) {
        return false;
    }
    if (options.m_strName.empty()) {
        error = "give the name of a block, for example Sapera_00_SCAN_000";
        return false;
    }
    if (!options.m_strLike.empty() && (options.m_nWidth != 0 || options.m_nHeight != 0 || options.m_nChannels != 0)) {
        error = "give either --like or --width, --height and --channels, not both";
        return false;
    }
    if (options.m_strLike.empty() && (options.m_nWidth != 0) != (options.m_nHeight != 0)) {
        error = "give the frame geometry whole: --width and --height (and --channels), or --like CONFIG";
        return false;
    }
    if (options.m_bWatch && !options.m_strSave.empty()) {
        error = "--watch and --save go separately";
        return false;
    }
    if (options.m_nSlot >= 0 && options.m_strSave.empty()) {
        error = "--slot goes with --save";
        return false;
    }
    return true;
}

int Fail(const std::string& message)
{
    std::fflush(stdout);  // what was said before comes first
    std::fprintf(stderr, "camread: %s\n", message.c_str());
    return kExitFailure;
}

// "2026-12-23 12:34:56.789 UTC" for nanoseconds since 1970 (the civil calendar, computed here so
// that no platform's gmtime variant is needed).
std::string FormatTime(std::uint64_t nanoseconds)
{
    // Traced for 1709210096789000000: 1709210096 seconds are 19782 days and 45296 seconds into the
    // day, which is 12:34:56; the milliseconds, 789, are taken from the nanoseconds again at the
    // end.
    const std::int64_t seconds = static_cast<std::int64_t>(nanoseconds / 1000000000u);
    const std::int64_t days = seconds / 86400;
    const std::int64_t inDay = seconds % 86400;
    // Days since 1970-01-01 to year, month and day (Howard Hinnant's civil_from_days).
    const std::int64_t z = days + 719468;
    // z counts days from 1 March of year 0, and an era is 400 years of 146097 days. Plain division
    // is enough because the unsigned input keeps z positive. For day 19782, z is 739250, era 5 and
    // dayOfEra 8765.
    const std::int64_t era = z / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // Takes the leap days out before dividing by 365, otherwise the last days of a year would slip
    // into the next one. Here (8765 - 6) / 365 gives 23, where 8765 / 365 would give 24.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    // Years start on 1 March, so a leap day is the last day of its year: 8765 - (8395 + 5) is 365,
    // counted from 0.
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, month lengths repeat in groups of five months with 153 days, which lets
    // integer division find the month without a table. Day 365 gives 1827 / 153 = 11, and the day
    // of the month is 365 - 337 + 1 = 29.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    // Index 0 is March, so 10 and 11 are January and February. These belong to the next calendar
    // year, hence the 1 added below: index 11 becomes month 2 and 23 + 2000 + 1 becomes 2024,
    // giving 2024-02-29.
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    // 64 bits of nanoseconds end in the year 2554, so the year keeps four digits and the text fits
    // with room to spare. The casts to long long match %lld where std::int64_t is a plain long.
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03u UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(inDay / 3600),
                  static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60),
                  static_cast<unsigned>(nanoseconds / 1000000u % 1000u));
    return text;
}

std::string WriterText(const CCameraBlockState& state)
{
    // Process number 0 stands for no writer, whatever the alive flag says.
    if (state.m_nWriterProcess == 0) {
        return "no writer";
    }
    return "writer process " + std::to_string(state.m_nWriterProcess) +
           (state.m_bWriterAlive ? " (running)" : " (gone)");
}

// "640 x 480, 1 byte per pixel (mono8), 10 slots", the format as the terminal may show it.
std::string GeometryText(const CCameraBlockGeometry& g)
{
    return std::to_string(g.m_nWidth) + " x " + std::to_string(g.m_nHeight) + ", " +
           std::to_string(g.m_nBytesPerPixel) + (g.m_nBytesPerPixel == 1 ? " byte" : " bytes") + " per pixel (" +
           camctl_tools::Printable(g.m_Format) + "), " + std::to_string(g.m_nSlots) + " slots";
}

// Whether a geometry describes frames that the block holds: width x height x bytes per pixel,
// every factor at least 1 and the product computed so that it cannot wrap, equal to the frame
// bytes stated, and every slot of such frames within the block. The reader checks a companion's
// geometry before it takes it; camread checks again before it sizes anything by it.
bool GeometryFits(const CCameraBlockGeometry& g, std::size_t blockSize)
{
    if (g.m_nWidth < 1 || g.m_nHeight < 1 || g.m_nBytesPerPixel < 1 || g.m_nSlots < 1 || g.m_nFrameBytes < 1) {
        return false;
    }
    const std::uint64_t area = static_cast<std::uint64_t>(g.m_nWidth) * static_cast<std::uint64_t>(g.m_nHeight);
    if (area > static_cast<std::uint64_t>(INT32_MAX)) {
        return false;
    }
    // Each factor below 2^31: neither product wraps.
    const std::uint64_t frameBytes = area * static_cast<std::uint64_t>(g.m_nBytesPerPixel);
    return frameBytes == static_cast<std::uint64_t>(g.m_nFrameBytes) &&
           sizeof(CCameraBufferInfo) + static_cast<std::uint64_t>(g.m_nSlots) * frameBytes <= blockSize;
}

// Room for one frame of the reader's geometry, allocated without throwing.
class CFrameBuffer {
public:
    // Sizes the buffer for the reader's geometry as it is now: true; false with the reason.
    bool Fit(const CCameraBlockReader& reader, std::string& error)
    {
        const CCameraBlockGeometry& g = reader.GetGeometry();
        if (!GeometryFits(g, reader.GetSize())) {
            error = "the block's geometry (" + GeometryText(g) + ", " + std::to_string(g.m_nFrameBytes) +
                    " bytes a frame) does not fit its " + std::to_string(reader.GetSize()) + " bytes";
            return false;
        }
        const std::size_t bytes = static_cast<std::size_t>(g.m_nFrameBytes);
        if (bytes != m_nBytes) {
            m_pData.reset(new (std::nothrow) unsigned char[bytes]);
            m_nBytes = m_pData != nullptr ? bytes : 0;
        }
        if (m_pData == nullptr) {
            error = "no memory for a frame of " + std::to_string(bytes) + " bytes";
            return false;
        }
        return true;
    }
    unsigned char* Data() const { return m_pData.get(); }
    std::size_t Size() const { return m_nBytes; }

private:
    std::unique_ptr<unsigned char[]> m_pData;
    std::size_t m_nBytes = 0;
};

// The line that tells of a writer of another geometry, after prefix ("camread: " or nothing).
void TellGeometryChange(const char* prefix, const CCameraBlockGeometry& g)
{
    std::printf("%sthe writer changed the block's geometry: %s\n", prefix, GeometryText(g).c_str());
}

// Reads the newest frame into frame (ReadNewest, at most attempts copies), following a writer of
// another geometry: each change is told after prefix, the buffer sized anew and the frame read
// again. The last read's result; kError with the reason in error when the new geometry cannot be
// read or keeps changing.
int ReadNewestFollowing(CCameraBlockReader& reader, CFrameBuffer& frame, CCameraFrameRecord* record, int attempts,
                        const char* prefix, std::string& error)
{
    for (int change = 0; change <= kMaxGeometryChanges; ++change) {
        const int result = reader.ReadNewest(frame.Data(), frame.Size(), record, attempts);
        if (result == CCameraBlockReader::kError) {
            error = *reader.GetReason() != '\0' ? reader.GetReason() : "the newest frame cannot be read";
        }
        if (result != CCameraBlockReader::kChanged) {
            return result;
        }
        TellGeometryChange(prefix, reader.GetGeometry());
        if (!frame.Fit(reader, error)) {
            return CCameraBlockReader::kError;
        }
    }
    error = "the writer kept changing the block's geometry";
    return CCameraBlockReader::kError;
}

// What the companion tells, in one line, and the newest frame's record in another: 0, or the
// exit status of a failure (told).
int PrintCompanion(CCameraBlockReader& reader)
{
    const CCameraBlockState state = reader.LoadState();
    std::printf("camread: %s; %s; acquisition %u: %llu stored, %llu dropped\n",
                GeometryText(reader.GetGeometry()).c_str(), WriterText(state).c_str(), state.m_nAcquisition,
                static_cast<unsigned long long>(state.m_nFramesStored),
                static_cast<unsigned long long>(state.m_nFramesDropped));
    CFrameBuffer frame;
    std::string error;
    CCameraFrameRecord record;
    const int read = frame.Fit(reader, error)
                         ? ReadNewestFollowing(reader, frame, &record, kReadAttempts, "camread: ", error)
                         : CCameraBlockReader::kError;
    if (read == CCameraBlockReader::kError) {
        return Fail(error);
    }
    if (read == CCameraBlockReader::kWhole) {
        std::printf(
            "camread: newest frame: slot %d, sequence %llu, received %s, camera frame id %llu, camera "
            "timestamp %llu\n",
            record.m_nSlot, static_cast<unsigned long long>(record.m_nSequence),
            FormatTime(record.m_nReceiveTime).c_str(), static_cast<unsigned long long>(record.m_nCameraFrameId),
            static_cast<unsigned long long>(record.m_nCameraTimestamp));
    }
    return 0;
}

// Copies the frame of slot (-1: the newest) whole, waiting for its writer while the slot is being
// written. ReadFrame's result, but for kTorn, which comes with the reason in error: the slot is
// marked as being written and nothing will finish it (no writer, a writer that has gone, one
// that stores no frame for kStuckAfter), or the writer overwrote it during every copy.
int ReadWhole(CCameraBlockReader& reader, int slot, void* destination, std::size_t bytes, CCameraFrameRecord* record,
              std::string& error)
{
    const std::string what = slot < 0 ? std::string("the newest slot") : "slot " + std::to_string(slot);
    // The slot that a torn copy of the newest frame found marked (ReadFrame names it).
    const auto marked = [&] {
        return (slot < 0 && record != nullptr && record->m_nSlot >= 0 ? "slot " + std::to_string(record->m_nSlot)
                                                                      : what) +
               " is marked as being written, and ";
    };
    CCameraBlockState seen = reader.LoadState();
    Clock::time_point progressed = Clock::now();
    for (int copy = 0; copy < kReadAttempts; ++copy) {
        const int result = reader.ReadFrame(slot, destination, bytes, record);
        if (result != CCameraBlockReader::kTorn) {
            return result;
        }
        const CCameraBlockState now = reader.LoadState();
        if (now.m_nWriterProcess == 0 || !now.m_bWriterAlive) {
            error = marked() + (now.m_nWriterProcess == 0
                                    ? std::string("no writer has the block to finish it")
                                    : "its writer (process " + std::to_string(now.m_nWriterProcess) + ") has gone");
            return CCameraBlockReader::kTorn;
        }
        const Clock::time_point at = Clock::now();
        if (now.m_nFramesStored != seen.m_nFramesStored || now.m_nAcquisition != seen.m_nAcquisition) {
            seen = now;
            progressed = at;
        } else if (at - progressed >= kStuckAfter) {
            error = marked() + "its writer (process " + std::to_string(now.m_nWriterProcess) +
                    ") has stored no frame in " + std::to_string(kStuckAfter.count() / 1000) + " s";
            return CCameraBlockReader::kTorn;
        }
        // The writer's next frame (or start) ends its write of the slot, or shows it goes on.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(progressed + kStuckAfter - at).count();
        reader.WaitForFrame(static_cast<unsigned int>(left > 0 ? left : 1));
    }
    error = "the writer overwrote " + what + " during each of " + std::to_string(kReadAttempts) + " copies";
    return CCameraBlockReader::kTorn;
}

// Copies a whole frame of the block into an image and saves it through the image library. A
// writer of another geometry that takes the block meanwhile is followed: the frame is read again
// by the new geometry.
int SaveFrame(CCameraBlockReader& reader, const COptions& options)
{
    CZeqImageData image;
    CCameraFrameRecord record;
    int number = 0;
    int result = CCameraBlockReader::kChanged;
    for (int change = 0; result == CCameraBlockReader::kChanged; ++change) {
        if (change > kMaxGeometryChanges) {
            return Fail("the writer kept changing the geometry of " + options.m_strName + ": nothing saved");
        }
        if (change > 0) {
            TellGeometryChange("camread: ", reader.GetGeometry());
        }
        const CCameraBlockGeometry g = reader.GetGeometry();
        if (options.m_nSlot >= g.m_nSlots) {
            return Fail("--slot " + std::to_string(options.m_nSlot) + " lies outside the " +
                        std::to_string(g.m_nSlots) + " slots (0 to " + std::to_string(g.m_nSlots - 1) + ")");
        }
        if (!GeometryFits(g, reader.GetSize()) ||
            image.CreateImage(g.m_nWidth, g.m_nHeight, 8, g.m_nBytesPerPixel) != 1 ||
            image.GetImageSize() != g.m_nFrameBytes || image.GetImageBuffer() == nullptr) {
            return Fail("could not make an image of " + std::to_string(g.m_nWidth) + " x " +
                        std::to_string(g.m_nHeight) + " x " + std::to_string(g.m_nBytesPerPixel) + " bytes");
        }
        number = reader.LoadHeader().m_nFrameNumber;
        if (options.m_nSlot < 0 && number == 0) {
            return Fail("no frame in " + options.m_strName + " yet (frame number 0): nothing to save");
        }
        if (options.m_nSlot < 0 && (number < 0 || number > g.m_nSlots)) {
            return Fail("the frame number " + std::to_string(number) + " names no slot of " +
                        std::to_string(g.m_nSlots) +
                        (reader.HasCompanion() ? std::string() : std::string(": is --slots right?")));
        }
        std::string error;
        result = ReadWhole(reader, options.m_nSlot, image.GetImageBuffer(), static_cast<std::size_t>(g.m_nFrameBytes),
                           &record, error);
        if (result == CCameraBlockReader::kTorn) {
            return Fail(error + ": nothing saved");
        }
    }
    if (result == CCameraBlockReader::kNoFrame) {
        return Fail((options.m_nSlot < 0 ? std::string("the newest slot") : "slot " + std::to_string(options.m_nSlot)) +
                    " of " + options.m_strName + " holds no frame yet");
    }
    if (result != CCameraBlockReader::kWhole) {
        const std::string reason = reader.GetReason();
        return Fail("could not read the frame of " + options.m_strName + (reason.empty() ? "" : ": " + reason));
    }
    if (image.SaveImage(CString(options.m_strSave.c_str()), 95) != 1) {
        const std::string reason = CZeqImageStandIn::GetLastError();
        return Fail("could not save slot " + std::to_string(record.m_nSlot) + " to " + options.m_strSave + ": " +
                    (reason.empty() ? std::string("the image library refused it") : reason));
    }
    std::string sequence;
    if (reader.HasCompanion()) {
        sequence = ", sequence " + std::to_string(record.m_nSequence);
    }
    std::printf("camread: saved slot %d (frame number %d%s) of %s to %s\n", record.m_nSlot, number, sequence.c_str(),
                options.m_strName.c_str(), options.m_strSave.c_str());
    return 0;
}

// Prints every new frame until a stop signal: its frame number and slot, with a companion its
// sequence and the frames missed since the one before; a new acquisition, a writer that went or
// came, and a writer of another geometry. Starts from the frame number and the companion's state
// shown before (state). The rate is taken over the last second. 0, or the exit status of a
// failure (told).
int Watch(CCameraBlockReader& reader, const COptions& options, int last, CCameraBlockState state)
{
    const Clock::time_point start = Clock::now();
    const bool companion = reader.HasCompanion();
    // The newest frame is read at every new acquisition, so that the reader takes the geometry
    // of a writer that took the block (its frames are not shown; their records are).
    CFrameBuffer frame;
    std::string error;
    if (companion && !frame.Fit(reader, error)) {
        return Fail(error);
    }
    bool followGeometry = false;
    std::deque<Clock::time_point> recent;
    long long seen = 0;
    unsigned long long missed = 0;
    std::uint64_t lastSequence = state.m_nFramesStored;
    std::uint64_t firstDropped = state.m_nFramesDropped;
    unsigned long long droppedBefore = 0;  // by the writer, in acquisitions that ended
    while (!camctl_tools::StopRequested()) {
        // The writer is looked at also when nothing woke the wait: one killed outright wakes nobody.
        const bool woken = reader.WaitForFrame(kWatchLookMs) != 0;
        if (companion) {
            const CCameraBlockState now = reader.LoadState();
            if (now.m_nWriterProcess != state.m_nWriterProcess || now.m_bWriterAlive != state.m_bWriterAlive) {
                if (now.m_nWriterProcess != 0 && now.m_bWriterAlive) {
                    std::printf("writer process %u writes the block\n", now.m_nWriterProcess);
                } else if (state.m_nWriterProcess != 0) {
                    std::printf("the writer (process %u) has gone; waiting for a new one\n", state.m_nWriterProcess);
                }
            }
            if (now.m_nAcquisition != state.m_nAcquisition) {
                droppedBefore += state.m_nFramesDropped - firstDropped;
                firstDropped = 0;
                lastSequence = 0;
                recent.clear();
                std::printf("a new acquisition started (acquisition %u, %s)\n", now.m_nAcquisition,
                            WriterText(now).c_str());
                followGeometry = true;
            }
            state = now;
            if (followGeometry) {
                // One copy a turn: a torn one (a writer taking the block right now, or one that
                // laps the reader) is tried again at the next.
                const int read = ReadNewestFollowing(reader, frame, nullptr, 1, "", error);
                if (read == CCameraBlockReader::kError) {
                    return Fail(error);
                }
                followGeometry = read == CCameraBlockReader::kTorn;
            }
        }
        if (!woken) {
            std::fflush(stdout);
            continue;
        }
        const int number = reader.LoadHeader().m_nFrameNumber;
        // A new frame: with a companion its sequence number tells (a ring comes back to the same
        // frame number), without one only the frame number can.
        CCameraFrameRecord record;
        const std::uint64_t sequence =
            companion && number > 0 && reader.LoadRecord(number - 1, &record) == CCameraBlockReader::kWhole
                ? record.m_nSequence
                : 0;
        if (companion ? number == 0 || sequence == 0 || sequence == lastSequence : number == last) {
            std::fflush(stdout);
            continue;
        }
        last = number;
        const Clock::time_point now = Clock::now();
        if (number == 0) {
            recent.clear();
            std::printf("frame number 0: a new acquisition started\n");
            std::fflush(stdout);
            continue;
        }
        ++seen;
        recent.push_back(now);
        while (now - recent.front() > std::chrono::seconds(1)) {
            recent.pop_front();
        }
        const double span = std::chrono::duration<double>(recent.back() - recent.front()).count();
        const double rate = recent.size() > 1 && span > 0 ? static_cast<double>(recent.size() - 1) / span : 0.0;
        if (!companion) {
            std::printf("frame number %d | slot %d | %.1f fps\n", number, number - 1, rate);
            std::fflush(stdout);
            continue;
        }
        // Frames the writer stored between this one and the one before were missed here.
        const unsigned long long gap =
            lastSequence != 0 && sequence > lastSequence + 1 ? sequence - lastSequence - 1 : 0;
        missed += gap;
        lastSequence = sequence;
        std::printf("frame number %d | slot %d | sequence %llu | %.1f fps", number, number - 1,
                    static_cast<unsigned long long>(sequence), rate);
        if (gap != 0) {
            std::printf(" | missed %llu", gap);
        }
        if (state.m_nFramesDropped != 0) {
            std::printf(" | dropped by the writer %llu", static_cast<unsigned long long>(state.m_nFramesDropped));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("camread: %lld new frames seen in %.2f s (%.1f fps) in %s", seen, elapsed,
                elapsed > 0 ? static_cast<double>(seen) / elapsed : 0.0, options.m_strName.c_str());
    if (companion) {
        std::printf("; %llu missed, %llu dropped by the writer", missed,
                    droppedBefore + (state.m_nFramesDropped - firstDropped));
    }
    std::printf("\n");
    return 0;
}

// The geometry for a block without a companion, from the options or a camera file.
int GiveGeometry(CCameraBlockReader& reader, COptions& options)
{
    if (!options.m_strLike.empty()) {
        std::string error;
        if (!SapReadCameraGeometry(options.m_strLike.c_str(), &options.m_nWidth, &options.m_nHeight,
                                   &options.m_nChannels, &error)) {
            return Fail("camera configuration " + options.m_strLike + ": " + error);
        }
    }
    if (options.m_nWidth == 0) {
        std::fprintf(stderr,
                     "camread: %s has no companion that tells its geometry: give it (--width and --height, or "
                     "--like CONFIG)\nTry 'camread --help'.\n",
                     options.m_strName.c_str());
        return kExitUsage;
    }
    if (options.m_nChannels == 0) {
        options.m_nChannels = 1;
    }
    if (options.m_nSlots == 0) {
        options.m_nSlots = 10;
    }
    const std::int64_t frameBytes =
        static_cast<std::int64_t>(options.m_nWidth) * options.m_nHeight * options.m_nChannels;
    if (frameBytes > INT32_MAX) {
        return Fail("a frame of " + std::to_string(options.m_nWidth) + " x " + std::to_string(options.m_nHeight) +
                    " x " + std::to_string(options.m_nChannels) + " bytes is larger than a block can hold");
    }
    if (!reader.SetGeometry(options.m_nWidth, options.m_nHeight, options.m_nChannels, options.m_nSlots)) {
        return Fail(std::string("the block ") + options.m_strName + ": " + reader.GetReason());
    }
    return 0;
}

int Run(COptions& options)
{
    CCameraBlockReader reader;
    const int opened = reader.Open(options.m_strName.c_str());
    if (opened == 0) {
        return Fail("no shared frame block named " + options.m_strName);
    }
    if (opened < 0) {
        return Fail("cannot open the shared frame block " + options.m_strName + ": " + reader.GetReason());
    }
    if (reader.HasCompanion()) {
        const CCameraBlockGeometry& g = reader.GetGeometry();
        if (options.GeometryGiven() || options.m_nSlots != 0) {
            std::fprintf(stderr,
                         "camread: %s describes itself (%d x %d x %d, %d slots): the geometry options are "
                         "not needed and not used\n",
                         options.m_strName.c_str(), g.m_nWidth, g.m_nHeight, g.m_nBytesPerPixel, g.m_nSlots);
        }
    } else if (const int status = GiveGeometry(reader, options); status != 0) {
        return status;
    }

    // Only once the block is open: until then a stop signal ends camread as it ends any program,
    // also while the open waits for a block that another process holds (camread holds nothing yet).
    if (options.m_bWatch) {
        camctl_tools::InstallStopHandlers();  // before the header shows
    }
    const CCameraBufferInfo header = reader.LoadHeader();
    const CCameraBlockState state = reader.LoadState();
    std::printf("camread: block %s: camera index %d, scan index %d, frame number %d\n", options.m_strName.c_str(),
                header.m_nCameraIndex, header.m_nHeaderScanIndex, header.m_nFrameNumber);
    if (reader.HasCompanion()) {
        if (const int status = PrintCompanion(reader); status != 0) {
            return status;
        }
    }
    std::fflush(stdout);

    if (options.m_bWatch) {
        return Watch(reader, options, header.m_nFrameNumber, state);
    }
    if (options.m_strSave.empty()) {
        return 0;
    }
    return SaveFrame(reader, options);
}

}  // namespace

int main(int argc, char** argv)
{
    return camctl_tools::RunTool<COptions>("camread", argc, argv, ParseOptions, PrintHelp, Run);
}
