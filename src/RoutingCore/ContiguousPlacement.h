#pragma once

#include <cstdint>
#include <optional>

// Where the blocks of one audio stream go on the timeline. A page stamps its blocks by a
// clock that jitters against the samples, so a block goes right after the previous one
// and its stamp only says when the stream started or jumped: the stream is anchored at a
// stamp again only when a stamp is further ahead of the running position than a real
// discontinuity (a stall, a track change). A block stamped that far behind overlaps audio
// already placed: its overlapping part is dropped, never written twice.
class ContiguousPlacement {
public:
    // 40 ms at 48 kHz: beyond any page's callback jitter, short of a stall.
    static constexpr int64_t defaultToleranceFrames = 1920;

    struct Block {
        int64_t position = 0; // first frame to write
        uint32_t skip = 0;    // samples at the block's start that are not written
    };

    explicit ContiguousPlacement(int64_t toleranceFrames = defaultToleranceFrames)
        : m_tolerance(toleranceFrames) {}

    // The place of a block of count samples stamped at frame stamp; none when all of it
    // lies within audio already placed.
    std::optional<Block> place(int64_t stamp, uint32_t count);
    // The next block starts the stream afresh at its stamp.
    void reset() { m_anchored = false; }

private:
    int64_t m_tolerance;
    bool m_anchored = false;
    int64_t m_next = 0;
};
