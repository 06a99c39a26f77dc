// A reader built with nothing but the compiler and the reader library's pkg-config flags: it reads
// a whole frame from the block of a camgrab that runs beside it, its output piped into this one.
//   camgrab --camera N ... | reader_consumer N
// camgrab's first line says that the block is made and claimed. Exit code 0 when a whole frame was
// read; otherwise 1, with the failed step on standard output.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CameraBlock.h"

namespace {

int Fail(const std::string& step)
{
    std::cout << "failed: " << step << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return Fail("usage: camgrab --camera N ... | reader_consumer N");
    }
    const std::string block = CameraControllerBlockName(std::atoi(argv[1]));
    std::string line;
    if (!std::getline(std::cin, line)) {
        return Fail("camgrab ended before it made its block");
    }
    CCameraBlockReader reader;
    if (reader.Open(block.c_str()) != 1 || !reader.HasCompanion()) {
        return Fail(std::string("Open: ") + reader.GetReason() + " (camgrab said: " + line + ")");
    }
    const CCameraBlockGeometry& geometry = reader.GetGeometry();
    std::vector<unsigned char> frame(static_cast<std::size_t>(geometry.m_nFrameBytes));
    CCameraFrameRecord record;
    // camgrab stores a frame every few tens of milliseconds; 30 s is far beyond any machine's
    // delay and ends a test that would otherwise hang.
    int result = CCameraBlockReader::kNoFrame;
    for (int wait = 0; wait < 30 && result != CCameraBlockReader::kWhole; ++wait) {
        if (reader.WaitForFrame(1000) == 1) {
            result = reader.ReadNewest(frame.data(), frame.size(), &record);
        }
    }
    if (result != CCameraBlockReader::kWhole || record.m_nSequence < 1) {
        return Fail("no whole frame within 30 s (last result " + std::to_string(result) + ")");
    }
    std::cout << "read a " << geometry.m_nWidth << " x " << geometry.m_nHeight << " " << geometry.m_Format
              << " frame, sequence " << record.m_nSequence << ", from " << block << std::endl;
    return 0;
}
