/*
 * Computes each block's timeline position from a running frame count and re-anchors only on first
 * use or a forward jump.
 */
#include "ContiguousPlacement.h"

std::optional<ContiguousPlacement::Block> ContiguousPlacement::place(int64_t stamp,
                                                                     uint32_t count) {
    if (count == 0)
        return std::nullopt;
    const int64_t lead = stamp - m_next;
    if (!m_anchored || lead > m_tolerance) {
        m_anchored = true;
        m_next = stamp + count;
        return Block{stamp, 0};
    }
    if (lead >= -m_tolerance) {
        const Block block{m_next, 0};
        m_next += count;
        return block;
    }
    // Behind by more than jitter: what overlaps the placed audio is dropped.
    if (stamp + static_cast<int64_t>(count) <= m_next)
        return std::nullopt;
    // With tolerance 1920, m_next 10000, stamp 7000 and count 4000, the block is written at 10000
    // with 3000 samples skipped, and m_next becomes 11000.
    const Block block{m_next, static_cast<uint32_t>(m_next - stamp)};
    m_next = stamp + count;
    return block;
}
