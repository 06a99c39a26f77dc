// camview in a real browser: headless Chromium opens the page once; its screenshot shows the
// frames (the colour bars of a colour camera, the grey bars of a monochrome one), and its DOM the
// count of frames drawn, each a newer one, all stored while the page ran.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CamviewTestSupport.h"
#include "TestSupport.h"

namespace {

using camview_test::BlockEntry;
using camview_test::CImage;
using camview_test::CViewer;
using camview_test::CWriter;
using camview_test::NumberField;

// Chromium as CAMCTL_CHROMIUM names it, else the distribution's on the PATH; empty when none.
std::string FindChromium()
{
    if (const char* set = std::getenv("CAMCTL_CHROMIUM"); set != nullptr && *set != '\0') {
        return set;
    }
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return std::string();
}

// The number after text in the DOM ("id=\"frames-shown\">" 42), -1 when absent.
long long NumberAfter(const std::string& dom, const std::string& text, std::string::size_type from = 0)
{
    const std::string::size_type at = dom.find(text, from);
    return at == std::string::npos ? -1 : std::atoll(dom.c_str() + at + text.size());
}

// The section the page made for a block, from its opening tag's attributes on.
std::string SectionOf(const std::string& dom, const std::string& name)
{
    const std::string::size_type at = dom.find("data-name=\"" + name + "\"");
    return at == std::string::npos ? std::string() : dom.substr(at, dom.find("</section>", at) - at);
}

std::uint64_t SequenceOf(const CViewer& viewer, const std::string& name)
{
    auto list = viewer.Client()->Get("/api/blocks");
    return list ? NumberField(BlockEntry(list->body, name), "sequence") : 0;
}

// Chromium's command line for one look at the page at url: headless, a profile of its own in
// folder, the DOM printed and, unless shot is empty, a screenshot there.
std::vector<std::string> ChromiumArgs(const camctl_test::CScratchFolder& folder, const std::string& url,
                                      const std::string& shot)
{
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + folder.Path("profile"),
                                     "--window-size=1000,700",
                                     "--virtual-time-budget=3000",
                                     "--dump-dom"};
    if (!shot.empty()) {
        args.push_back("--screenshot=" + shot);
    }
    if (::geteuid() == 0) {
        args.insert(args.begin() + 1, "--no-sandbox");  // Chromium's sandbox refuses to run as root
    }
    args.push_back(url);
    return args;
}

TEST(CamviewBrowserTest, HeadlessChromiumShowsTheFramesLive)
{
    const std::string chromium = FindChromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium on the PATH nor in CAMCTL_CHROMIUM (scripts/setup.sh installs the package "
                        "chromium)";
    }
    camctl_test::CScratchFolder folder;
    CWriter colour(folder, "bars", 640, 480, 3, 30);
    CWriter mono(folder, "bars", 320, 240, 1, 30);
    ASSERT_TRUE(colour.Ok()) << colour.Error();
    ASSERT_TRUE(mono.Ok()) << mono.Error();
    CViewer viewer({colour.Block(), mono.Block(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();

    // One launch: the page runs until its virtual time is spent (network waits do not spend it),
    // then Chromium takes the screenshot and prints the DOM.
    const std::string shot = folder.Path("page.png");
    const std::vector<std::string> args = ChromiumArgs(folder, viewer.Url(), shot);
    // A Chromium that hangs at its start (seen once in many runs on a loaded machine, before it
    // printed anything) is given one more launch; a launch that ends is judged as it is.
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::string dom;
    int code = -1;
    for (int launch = 0; launch < 2 && code == -1 && dom.empty(); ++launch) {
        std::filesystem::remove_all(folder.Path("profile"));
        before = SequenceOf(viewer, colour.Block());
        code = camctl_test::RunProcess(chromium, args, 120000, &dom);
        after = SequenceOf(viewer, colour.Block());
    }
    ASSERT_EQ(0, code) << dom;

    // Live: the page drew many frames, each one newer than the one before, all of them stored
    // after the page was opened.
    const long long shown = NumberAfter(dom, "id=\"frames-shown\">");
    EXPECT_GE(shown, 20) << dom;
    struct Shown {
        const CWriter* writer;
        const char* geometry;
        const char* format;
    };
    const Shown blocks[] = {{&colour, "640 \u00d7 480, 3 bytes per pixel, 10 slots", "bgr8"},
                            {&mono, "320 \u00d7 240, 1 byte per pixel, 10 slots", "mono8"}};
    for (const Shown& shownBlock : blocks) {
        const CWriter* writer = shownBlock.writer;
        SCOPED_TRACE(writer->Block());
        const std::string section = SectionOf(dom, writer->Block());
        ASSERT_FALSE(section.empty()) << dom;
        // What the page tells of the block beside its frame.
        EXPECT_NE(std::string::npos, section.find(std::string("<dd class=\"geometry\">") + shownBlock.geometry))
            << section;
        EXPECT_NE(std::string::npos, section.find(std::string("<dd class=\"format\">") + shownBlock.format + "<"))
            << section;
        EXPECT_NE(std::string::npos,
                  section.find("<dd class=\"writer alive\">process " + std::to_string(writer->Pid()) + ", alive"))
            << section;
        EXPECT_TRUE(
            std::regex_search(section, std::regex("<dd class=\"fps\">[1-9][0-9.]* fps stored, [1-9][0-9]* shown")))
            << section;
        EXPECT_TRUE(std::regex_search(section, std::regex("<dd class=\"drops\">[1-9][0-9]* / 0<"))) << section;
        const long long frames = NumberAfter(section, "data-frames=\"");
        const long long first = NumberAfter(section, "data-first-sequence=\"");
        const long long last = NumberAfter(section, "data-last-sequence=\"");
        EXPECT_GE(frames, 10) << section;
        EXPECT_GE(last - first + 1, frames) << "a frame was drawn twice: " << section;
        if (writer == &colour) {
            EXPECT_GE(first, static_cast<long long>(before)) << section;
            EXPECT_LE(last, static_cast<long long>(after)) << section;
        }
    }

    // The pixels: both frames in their colours, scaled to fit their cards.
    const std::string bytes = camctl_test::ReadFileText(shot);
    CImage screenshot;
    ASSERT_TRUE(camview_test::DecodePng(bytes, screenshot)) << "no screenshot in " << shot;
    EXPECT_GE(camview_test::RowsShowingBars(screenshot, false, 20), 200) << "the colour bars are not shown";
    EXPECT_GE(camview_test::RowsShowingBars(screenshot, true, 20), 200) << "the grey bars are not shown";
}

// A camrig rig's blocks in one row of their own, side by side, with the spread of their newest
// set under them; a free-running block stays in the grid.
TEST(CamviewBrowserTest, ShowsARigsBlocksInOneRowWithTheirSpread)
{
    const std::string chromium = FindChromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium on the PATH nor in CAMCTL_CHROMIUM (scripts/setup.sh installs the package "
                        "chromium)";
    }
    camctl_test::CScratchFolder folder;
    camview_test::CRig rig(folder, 2, 30);
    ASSERT_TRUE(rig.Ok()) << rig.Error();
    CWriter free(folder, "bars", 96, 8, 1, 30);
    ASSERT_TRUE(free.Ok()) << free.Error();
    CViewer viewer({rig.Blocks()[0], rig.Blocks()[1], free.Block(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();

    const std::vector<std::string> args = ChromiumArgs(folder, viewer.Url(), std::string());
    std::string dom;
    int code = -1;
    for (int launch = 0; launch < 2 && code == -1 && dom.empty(); ++launch) {
        std::filesystem::remove_all(folder.Path("profile"));
        code = camctl_test::RunProcess(chromium, args, 120000, &dom);
    }
    ASSERT_EQ(0, code) << dom;

    EXPECT_EQ(1, NumberAfter(dom, "id=\"rig-count\">")) << dom;
    const std::string::size_type row = dom.find("data-rig=\"" + rig.Blocks()[0] + "," + rig.Blocks()[1] + "\"");
    ASSERT_NE(std::string::npos, row) << dom;
    const std::string::size_type spread = dom.find("class=\"rig-spread\"", row);
    ASSERT_NE(std::string::npos, spread) << dom;
    // The row holds the rig's blocks, in their order, and nothing else.
    const std::string cards = dom.substr(row, spread - row);
    const std::string::size_type first = cards.find("data-name=\"" + rig.Blocks()[0] + "\"");
    const std::string::size_type second = cards.find("data-name=\"" + rig.Blocks()[1] + "\"");
    EXPECT_NE(std::string::npos, first) << cards;
    EXPECT_NE(std::string::npos, second) << cards;
    EXPECT_LT(first, second) << cards;
    EXPECT_EQ(std::string::npos, cards.find(free.Block())) << cards;
    EXPECT_NE(std::string::npos, dom.find("data-name=\"" + free.Block() + "\"")) << dom;
    EXPECT_TRUE(std::regex_search(dom.substr(spread),
                                  std::regex("^class=\"rig-spread\">rig of 2 blocks, by trigger; trigger [1-9][0-9]*: "
                                             "receive times [0-9]+\\.[0-9]{3} ms apart; sets held: [1-9][0-9]* "
                                             "complete, [0-9]+ incomplete<")))
        << dom.substr(spread, 200);
    // Both blocks' frames were drawn in the row.
    EXPECT_GE(NumberAfter(SectionOf(dom, rig.Blocks()[0]), "data-frames=\""), 5) << dom;
    EXPECT_GE(NumberAfter(SectionOf(dom, rig.Blocks()[1]), "data-frames=\""), 5) << dom;
}

}  // namespace
