// camview's rigs: groups of blocks found by their writers' trigger numbers or named, and their sets.
#include "ViewRigs.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "CameraBlock.h"
#include "ToolBlocks.h"
#include "ViewText.h"

namespace camview {

namespace {

// The records looked at in a block, the newest first: a list request stays cheap also for a block
// of very many slots.
constexpr long long kMostRecordsLooked = 4096;

enum class EKey { kTrigger, kFrameId, kTime };

// What a block's slots hold of its current acquisition: the whole records, by sequence.
struct CBlockRecords {
    bool m_bPresent = false;
    std::uint32_t m_nWriter = 0;
    std::vector<CCameraFrameRecord> m_Records;
};

CBlockRecords LoadBlock(const std::string& name)
{
    CBlockRecords block;
    // A reader of its own, closed at once, as the list's.
    CCameraBlockReader reader;
    if (!camctl_tools::IsUserBlock(name) || reader.Open(name.c_str()) != 1 || !reader.HasCompanion()) {
        return block;
    }
    const CCameraBlockState state = reader.LoadState();
    const long long slots = reader.GetGeometry().m_nSlots;
    const long long number = reader.LoadHeader().m_nFrameNumber;
    const long long newest = number >= 1 && number <= slots ? number - 1 : 0;
    const long long looked = std::min(slots, kMostRecordsLooked);
    for (long long i = 0; i < looked; ++i) {
        CCameraFrameRecord record;
        // A slot being written right now is left out: its frame belongs to a set not yet whole.
        if (reader.LoadRecord(static_cast<int>((newest - i + slots) % slots), &record) == CCameraBlockReader::kWhole &&
            record.m_nAcquisition == state.m_nAcquisition && record.m_nSequence > 0) {
            block.m_Records.push_back(record);
        }
    }
    std::sort(block.m_Records.begin(), block.m_Records.end(),
              [](const CCameraFrameRecord& a, const CCameraFrameRecord& b) { return a.m_nSequence < b.m_nSequence; });
    block.m_bPresent = true;
    block.m_nWriter = state.m_nWriterProcess;
    return block;
}

bool HasTrigger(const CBlockRecords& block)
{
    return !block.m_Records.empty() && block.m_Records.back().m_nTrigger != 0;
}

std::uint64_t KeyOf(const CCameraFrameRecord& record, EKey key)
{
    switch (key) {
        case EKey::kTrigger:
            return record.m_nTrigger;
        case EKey::kFrameId:
            return record.m_nCameraFrameId;
        default:
            return record.m_nReceiveTime;
    }
}

// The newest complete set of a rig and the counts of the sets its blocks' slots cover.
struct CRigSets {
    bool m_bFound = false;
    std::uint64_t m_nKey = 0;
    std::uint64_t m_nSpreadNs = 0;
    std::uint64_t m_nComplete = 0;
    std::uint64_t m_nIncomplete = 0;
};

// Every frame of every block by its key: a set is the frames whose keys lie within tolerance of
// the earliest key not yet taken, complete with one frame of every block. Only the sets within
// the keys every block still covers are judged: older ones may have been overwritten in a block
// of fewer slots, newer ones may still be coming.
CRigSets FindSets(const std::vector<const CBlockRecords*>& blocks, EKey key, std::uint64_t tolerance)
{
    struct CEntry {
        std::uint64_t m_nKey;
        std::uint64_t m_nTime;
        std::size_t m_nBlock;
    };
    CRigSets sets;
    std::vector<CEntry> entries;
    std::uint64_t lo = 0;
    std::uint64_t hi = UINT64_MAX;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::uint64_t first = UINT64_MAX;
        std::uint64_t last = 0;
        bool any = false;
        for (const CCameraFrameRecord& record : blocks[b]->m_Records) {
            if (key == EKey::kTrigger && record.m_nTrigger == 0) {
                continue;  // made before the trigger ran, or by none of it
            }
            const std::uint64_t k = KeyOf(record, key);
            entries.push_back({k, record.m_nReceiveTime, b});
            first = std::min(first, k);
            last = std::max(last, k);
            any = true;
        }
        if (!any) {
            return sets;  // a block without frames: no set yet
        }
        lo = std::max(lo, first);
        hi = std::min(hi, last);
    }
    std::sort(entries.begin(), entries.end(), [](const CEntry& a, const CEntry& b) {
        return a.m_nKey != b.m_nKey ? a.m_nKey < b.m_nKey : a.m_nBlock < b.m_nBlock;
    });
    std::vector<int> seen(blocks.size());
    for (std::size_t i = 0; i < entries.size();) {
        const std::uint64_t first = entries[i].m_nKey;
        std::fill(seen.begin(), seen.end(), 0);
        std::size_t members = 0;
        bool twice = false;
        std::uint64_t earliest = UINT64_MAX;
        std::uint64_t latest = 0;
        for (; i < entries.size() && entries[i].m_nKey - first <= tolerance; ++i) {
            const CEntry& entry = entries[i];
            if (seen[entry.m_nBlock]++ > 0) {
                twice = true;  // two frames of one block: which belongs is not known, so neither
            } else {
                ++members;
            }
            earliest = std::min(earliest, entry.m_nTime);
            latest = std::max(latest, entry.m_nTime);
        }
        if (first > hi || (first < lo && lo - first > tolerance)) {
            continue;
        }
        if (!twice && members == blocks.size()) {
            ++sets.m_nComplete;
            sets.m_bFound = true;
            sets.m_nKey = first;
            sets.m_nSpreadNs = latest - earliest;
        } else {
            ++sets.m_nIncomplete;
        }
    }
    return sets;
}

// Half the shortest time between two frames stored one after the other in any of the blocks.
std::uint64_t HalfShortestInterval(const std::vector<const CBlockRecords*>& blocks)
{
    std::uint64_t shortest = UINT64_MAX;
    for (const CBlockRecords* block : blocks) {
        const std::vector<CCameraFrameRecord>& records = block->m_Records;
        for (std::size_t i = 1; i < records.size(); ++i) {
            if (records[i].m_nSequence == records[i - 1].m_nSequence + 1 &&
                records[i].m_nReceiveTime >= records[i - 1].m_nReceiveTime) {
                shortest = std::min(shortest, records[i].m_nReceiveTime - records[i - 1].m_nReceiveTime);
            }
        }
    }
    return shortest == UINT64_MAX ? 0 : shortest / 2;
}

std::string Milliseconds(std::uint64_t ns)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
    return text;
}

std::string DescribeRig(const std::vector<std::string>& names, const std::vector<const CBlockRecords*>& blocks,
                        bool named, const CRigSettings& settings)
{
    // Trigger numbers are a writer's own: only frames of one writer are matched by them.
    bool triggered = true;
    for (const CBlockRecords* block : blocks) {
        triggered = triggered && block->m_bPresent && HasTrigger(*block) && block->m_nWriter == blocks[0]->m_nWriter;
    }
    EKey key = EKey::kTrigger;
    std::uint64_t tolerance = 0;
    if (!triggered) {
        key = settings.m_eMatching == ERigMatching::kFrameId ? EKey::kFrameId : EKey::kTime;
        if (key == EKey::kTime) {
            tolerance = settings.m_nToleranceNs > 0 ? settings.m_nToleranceNs : HalfShortestInterval(blocks);
        }
    }
    const CRigSets sets = FindSets(blocks, key, tolerance);
    std::string json = "{\"blocks\":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += JsonString(names[i]);
    }
    const char* matching = key == EKey::kTrigger ? "trigger" : key == EKey::kFrameId ? "frame_id" : "time";
    json += std::string("],\"named\":") + (named ? "true" : "false") + ",\"matching\":\"" + matching + "\"";
    if (key == EKey::kTime) {
        json += ",\"tolerance_ms\":" + Milliseconds(tolerance);
    }
    json += ",\"key\":" + (sets.m_bFound ? std::to_string(sets.m_nKey) : std::string("null")) +
            ",\"spread_ms\":" + (sets.m_bFound ? Milliseconds(sets.m_nSpreadNs) : std::string("null")) +
            ",\"complete\":" + std::to_string(sets.m_nComplete) +
            ",\"incomplete\":" + std::to_string(sets.m_nIncomplete) + "}";
    return json;
}

}  // namespace

std::string DescribeRigs(const std::vector<std::string>& blocks, const CRigSettings& settings)
{
    std::map<std::string, CBlockRecords> loaded;
    const auto load = [&loaded](const std::string& name) -> const CBlockRecords* {
        auto found = loaded.find(name);
        if (found == loaded.end()) {
            found = loaded.emplace(name, LoadBlock(name)).first;
        }
        return &found->second;
    };
    std::string json = "[";
    const auto add = [&json](const std::string& rig) { json += (json.size() > 1 ? "," : "") + rig; };
    std::vector<std::string> taken;
    for (const CViewRig& rig : settings.m_Rigs) {
        std::vector<const CBlockRecords*> records;
        for (const std::string& name : rig.m_Names) {
            records.push_back(load(name));
            taken.push_back(name);
        }
        add(DescribeRig(rig.m_Names, records, true, settings));
    }
    // The other blocks whose newest frame has a trigger number, by their writer.
    std::map<std::uint32_t, std::vector<std::string>> byWriter;
    for (const std::string& name : blocks) {
        if (std::find(taken.begin(), taken.end(), name) != taken.end()) {
            continue;
        }
        const CBlockRecords* block = load(name);
        if (block->m_bPresent && block->m_nWriter != 0 && HasTrigger(*block)) {
            byWriter[block->m_nWriter].push_back(name);
        }
    }
    std::vector<std::vector<std::string>> found;
    for (const auto& writer : byWriter) {
        if (writer.second.size() >= 2) {
            found.push_back(writer.second);
        }
    }
    // In the order of the blocks' list, by each rig's first block.
    std::sort(found.begin(), found.end(), [&blocks](const auto& a, const auto& b) {
        return std::find(blocks.begin(), blocks.end(), a[0]) < std::find(blocks.begin(), blocks.end(), b[0]);
    });
    for (const std::vector<std::string>& names : found) {
        std::vector<const CBlockRecords*> records;
        for (const std::string& name : names) {
            records.push_back(load(name));
        }
        add(DescribeRig(names, records, false, settings));
    }
    return json + "]";
}

}  // namespace camview
