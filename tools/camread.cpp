// camread: reads a shared frame block by its name from any process: its header, a saved frame,
// or the frame numbers as they arrive.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "BlockReader.h"
#include "ToolSupport.h"
#include "ZeqImageData.h"

namespace {

using Clock = std::chrono::steady_clock;
using camctl_tools::CToolOption;
using camctl_tools::OptionValueError;
using camctl_tools::ParseInt;
using camctl_tools::ReadOption;

const int kExitFailure = 1;
const int kExitUsage = 2;

struct COptions {
    std::string m_strName;
    int m_nWidth = 0;  // 0: not given
    int m_nHeight = 0;
    int m_nChannels = 0;
    int m_nSlots = 10;
    std::string m_strLike;
    int m_nSlot = -1;  // -1: the newest
    std::string m_strSave;
    bool m_bWatch = false;
    bool m_bHelp = false;
};

void PrintHelp()
{
    std::printf(
        "Usage: camread NAME (--width W --height H [--channels C] | --like CONFIG) [--slots F]\n"
        "               [--save FILE [--slot K] | --watch]\n"
        "Opens the shared frame block NAME (for example Sapera_00_SCAN_000) read-only, without creating\n"
        "it, and prints its header: camera index, scan index and frame number.\n"
        "\n"
        "The block does not record its geometry; give the one its writer uses:\n"
        "  --width W        frame width in pixels\n"
        "  --height H       frame height in lines\n"
        "  --channels C     bytes per pixel, 1 to 4 (default 1)\n"
        "  --like CONFIG    take width, height and bytes per pixel from a camera configuration file\n"
        "  --slots F        frame slots in the block (default 10, as camgrab's)\n"
        "\n"
        "  --save FILE      save the newest frame to FILE; the extension picks the format\n"
        "                   (.png, .pgm, .ppm, .bmp, .jpg)\n"
        "  --slot K         with --save: save slot K (0 to F - 1) instead of the newest frame\n"
        "  --watch          print each new frame number as it appears, with the rate, until Ctrl-C\n"
        "  --help           this text\n");
}

bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) != 0) {
            if (!options.m_strName.empty()) {
                error = "one block name only, not \"" + options.m_strName + "\" and \"" + word + "\"";
                return false;
            }
            options.m_strName = word;
            continue;
        }
        CToolOption option;
        if (!ReadOption(argc, argv, i, {"--help", "--watch"},
                        {"--width", "--height", "--channels", "--slots", "--like", "--slot", "--save"}, option,
                        error)) {
            return false;
        }
        const std::string& arg = option.m_strName;
        const std::string& value = option.m_strValue;
        if (arg == "--help") {
            options.m_bHelp = true;
            continue;
        }
        if (arg == "--watch") {
            options.m_bWatch = true;
            continue;
        }
        const char* text = value.c_str();
        bool ok = true;
        std::string expected;
        if (arg == "--width") {
            ok = ParseInt(text, 1, 65535, options.m_nWidth);
            expected = "a number from 1 to 65535";
        } else if (arg == "--height") {
            ok = ParseInt(text, 1, 65535, options.m_nHeight);
            expected = "a number from 1 to 65535";
        } else if (arg == "--channels") {
            ok = ParseInt(text, 1, 4, options.m_nChannels);
            expected = "1, 2, 3 or 4";
        } else if (arg == "--slots") {
            ok = ParseInt(text, 1, 1000000, options.m_nSlots);
            expected = "a number from 1";
        } else if (arg == "--slot") {
            ok = ParseInt(text, 0, 1000000, options.m_nSlot);
            expected = "a slot number from 0";
        } else if (arg == "--like") {
            options.m_strLike = value;
            ok = !value.empty();
            expected = "a file name";
        } else if (arg == "--save") {
            options.m_strSave = value;
            ok = !value.empty();
            expected = "a file name";
        }
        if (!ok) {
            error = OptionValueError(option, expected);
            return false;
        }
    }
    if (options.m_bHelp) return true;
    if (options.m_strName.empty()) {
        error = "give the name of a block, for example Sapera_00_SCAN_000";
        return false;
    }
    const bool explicitGeometry = options.m_nWidth != 0 || options.m_nHeight != 0 || options.m_nChannels != 0;
    if (!options.m_strLike.empty() && explicitGeometry) {
        error = "give either --like or --width, --height and --channels, not both";
        return false;
    }
    if (options.m_strLike.empty() && (options.m_nWidth == 0 || options.m_nHeight == 0)) {
        error = "give the frame geometry: --width and --height (and --channels), or --like CONFIG";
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
    if (options.m_nSlot >= options.m_nSlots) {
        error = "--slot " + std::to_string(options.m_nSlot) + " lies outside the " + std::to_string(options.m_nSlots) +
                " slots (0 to " + std::to_string(options.m_nSlots - 1) + ")";
        return false;
    }
    if (options.m_nChannels == 0) options.m_nChannels = 1;
    return true;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "camread: %s\n", message.c_str());
    return kExitFailure;
}

// Copies slot of the block into an image of the geometry and saves it through the image library.
int SaveSlot(const CBlockReader& reader, const COptions& options, std::int64_t frameBytes, int slot, int frameNumber)
{
    CZeqImageData image;
    if (image.CreateImage(options.m_nWidth, options.m_nHeight, 8, options.m_nChannels) != 1 ||
        image.GetImageSize() != frameBytes || image.GetImageBuffer() == nullptr) {
        return Fail("could not make an image of " + std::to_string(options.m_nWidth) + " x " +
                    std::to_string(options.m_nHeight) + " x " + std::to_string(options.m_nChannels) + " bytes");
    }
    const unsigned char* source = reader.GetData() + sizeof(CCameraBufferInfo) + slot * frameBytes;
    std::memcpy(image.GetImageBuffer(), source, static_cast<std::size_t>(frameBytes));
    if (image.SaveImage(CString(options.m_strSave.c_str()), 95) != 1) {
        return Fail("could not save slot " + std::to_string(slot) + " to " + options.m_strSave +
                    ": the image library refused it (an unknown extension, a format that cannot hold " +
                    std::to_string(options.m_nChannels) + "-byte pixels, or a path that cannot be written)");
    }
    std::printf("camread: saved slot %d (frame number %d) of %s to %s\n", slot, frameNumber, options.m_strName.c_str(),
                options.m_strSave.c_str());
    return 0;
}

// Prints every new frame number until a stop signal, with the rate over the last second.
// Starts from the frame number already shown with the header.
int Watch(const CBlockReader& reader, const COptions& options, int last)
{
    const Clock::time_point start = Clock::now();
    std::deque<Clock::time_point> recent;
    long long seen = 0;
    while (!camctl_tools::StopRequested()) {
        const int number = CBlockReader::LoadHeader(reader.GetData()).m_nFrameNumber;
        if (number == last) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        last = number;
        const Clock::time_point now = Clock::now();
        if (number == 0) {
            recent.clear();
            std::printf("frame number 0: a new acquisition started\n");
        } else {
            ++seen;
            recent.push_back(now);
            while (now - recent.front() > std::chrono::seconds(1)) recent.pop_front();
            const double span = std::chrono::duration<double>(recent.back() - recent.front()).count();
            const double rate = recent.size() > 1 && span > 0 ? static_cast<double>(recent.size() - 1) / span : 0.0;
            std::printf("frame number %d | slot %d | %.1f fps\n", number, number - 1, rate);
        }
        std::fflush(stdout);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("camread: %lld new frames seen in %.2f s (%.1f fps) in %s\n", seen, elapsed,
                elapsed > 0 ? static_cast<double>(seen) / elapsed : 0.0, options.m_strName.c_str());
    return 0;
}

int Run(COptions& options)
{
    if (!options.m_strLike.empty()) {
        camctl_tools::CCameraGeometry geometry;
        std::string error;
        if (!camctl_tools::ReadCameraGeometry(options.m_strLike, geometry, error)) {
            return Fail("camera configuration " + options.m_strLike + ": " + error);
        }
        options.m_nWidth = geometry.m_nWidth;
        options.m_nHeight = geometry.m_nHeight;
        options.m_nChannels = geometry.m_nChannels;
    }
    const std::int64_t frameBytes =
        static_cast<std::int64_t>(options.m_nWidth) * options.m_nHeight * options.m_nChannels;
    if (frameBytes > INT32_MAX) {
        return Fail("a frame of " + std::to_string(options.m_nWidth) + " x " + std::to_string(options.m_nHeight) +
                    " x " + std::to_string(options.m_nChannels) + " bytes is larger than a block can hold");
    }
    const std::int64_t needed = static_cast<std::int64_t>(sizeof(CCameraBufferInfo)) + options.m_nSlots * frameBytes;

    CBlockReader reader;
    const int opened = reader.Open(options.m_strName);
    if (opened == 0) return Fail("no shared frame block named " + options.m_strName);
    if (opened < 0) return Fail("cannot open the shared frame block " + options.m_strName + ": " + reader.GetReason());
    if (static_cast<std::uint64_t>(needed) > reader.GetSize()) {
        return Fail("the block " + options.m_strName + " holds " + std::to_string(reader.GetSize()) +
                    " bytes, fewer than the " + std::to_string(needed) + " that " + std::to_string(options.m_nSlots) +
                    " slots of " + std::to_string(options.m_nWidth) + " x " + std::to_string(options.m_nHeight) +
                    " x " + std::to_string(options.m_nChannels) + " bytes need");
    }

    if (options.m_bWatch) camctl_tools::InstallStopHandlers();  // before the header shows
    const CCameraBufferInfo header = CBlockReader::LoadHeader(reader.GetData());
    std::printf("camread: block %s: camera index %d, scan index %d, frame number %d\n", options.m_strName.c_str(),
                header.m_nCameraIndex, header.m_nHeaderScanIndex, header.m_nFrameNumber);
    std::fflush(stdout);

    if (options.m_bWatch) return Watch(reader, options, header.m_nFrameNumber);
    if (options.m_strSave.empty()) return 0;
    if (options.m_nSlot >= 0) return SaveSlot(reader, options, frameBytes, options.m_nSlot, header.m_nFrameNumber);
    if (header.m_nFrameNumber == 0) {
        return Fail("no frame in " + options.m_strName + " yet (frame number 0): nothing to save");
    }
    if (header.m_nFrameNumber < 0 || header.m_nFrameNumber > options.m_nSlots) {
        return Fail("the frame number " + std::to_string(header.m_nFrameNumber) + " names no slot of " +
                    std::to_string(options.m_nSlots) + ": is --slots right?");
    }
    return SaveSlot(reader, options, frameBytes, header.m_nFrameNumber - 1, header.m_nFrameNumber);
}

}  // namespace

int main(int argc, char** argv)
{
    COptions options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "camread: %s\nTry 'camread --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (options.m_bHelp) {
        PrintHelp();
        return 0;
    }
    return Run(options);
}
