// camview's rigs: blocks whose frames belong together as sets, and the newest set they hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camview {

// How the frames of a rig named on the command line are matched when they carry no trigger of one
// writer: by receive time (within a tolerance) or by the cameras' frame ids.
enum class ERigMatching { kTime, kFrameId };

// A rig named on the command line (camview --rig A,B,...): a hardware-triggered one, whose frames
// carry no trigger number, or any blocks to be shown and matched together.
struct CViewRig {
    std::vector<std::string> m_Names;  // 2 to kMostRigBlocks block names, each in one rig only
};

struct CRigSettings {
    std::vector<CViewRig> m_Rigs;
    ERigMatching m_eMatching = ERigMatching::kTime;
    std::uint64_t m_nToleranceNs = 0;  // receive times of a set at most this far apart; 0: half
                                       // the shortest interval between two frames of a block
};

constexpr int kMostRigBlocks = 64;

// The rigs among blocks (names that passed IsBlockName) as a JSON array, read anew from the
// blocks' slot records at every call (no pixels are read):
//   - the rigs named in settings, whose blocks are shown together whether they are there or not;
//   - every other group of two or more blocks whose newest frames carry a trigger number (not 0)
//     and that have the same writer process: the trigger numbers of a process are its own, one
//     firing reaches all its cameras (camrig --soft-trigger).
// Each rig: its blocks, how its sets are matched ("trigger" where every block's newest frame has
// a trigger of one writer, else "time" or "frame_id"), the key of the newest complete set (the
// trigger number, frame id or the earliest receive time in ns; null when there is none), the
// spread of that set's receive times (latest minus earliest, ms), and the complete and incomplete
// sets among those that every block's slots still cover. A set is complete when it has exactly
// one frame of every block; frames of different keys are never put into one set.
// Threads: any thread; it keeps nothing between calls.
std::string DescribeRigs(const std::vector<std::string>& blocks, const CRigSettings& settings);

}  // namespace camview
