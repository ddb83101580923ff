// The timeline record behind the opaque VRNMediaTimeline handle, shared by the
// timeline's own sources (and, read-only, by its white-box tests).
#pragma once

#include "VRNMediaTimeline.h"

#include <atomic>
#include <bit>
#include <cstdint>

namespace vrn::timeline {

inline constexpr uint32_t kSourceLimit = 64;
// Sources 0 and 1 are local (muted by the local mute), 2 and up remote (global dumps).
inline constexpr uint32_t kFirstRemoteSource = 2;
inline constexpr uint32_t kFixedSourceCount = 3;
inline constexpr uint64_t kFixedSourceMask = 0x7;
inline constexpr uint32_t kInitialDelayFrames = 48000;
// One output buffer: everything below lastRender + this is rendered or being rendered.
inline constexpr uint64_t kRenderGuardFrames = 480;
// The 1 kHz tone repeats every 48 frames at 48 kHz.
inline constexpr uint32_t kTonePeriodFrames = 48;

// A slot is one 64-bit atomic word: the lap of its position (position / capacity) in
// the high 32 bits and the sample's bits in the low 32. A slot's index and its lap
// name exactly one position, so one load tells whether the slot holds the position
// wanted, and one store replaces position and sample together: a reader can never
// pair one position with another position's sample, and a slot has no half-written
// state to see. That needs no ordering; slot stores are release and loads acquire
// only so that a reader who sees a sample also sees what its writer stored before it
// (its last write end), as with any other shared field; on x86 both are plain moves.
//
// The lap 0xFFFFFFFF marks an empty slot. A position whose lap does not fit below it,
// position >= capacity x (2^32 - 1), is never stored: writing it empties its slot and
// reading it finds nothing, so even then no read returns another position's sample.
// For every capacity above 1,024 frames that bound lies beyond 2^42, below which the
// application keeps its positions (its rings hold 1,536,000 frames: bound ~6.6e15).
inline constexpr uint64_t kEmptyLap = 0xFFFFFFFF;
inline constexpr uint64_t kEmptySlotWord = kEmptyLap << 32;

struct TimelineSlot {
    std::atomic<uint64_t> word{kEmptySlotWord};

    // The high half of the words of a lap: the lap, or empty when it does not fit.
    static constexpr uint64_t lapWord(uint64_t lap) noexcept {
        return lap < kEmptyLap ? lap << 32 : kEmptySlotWord;
    }

    // A sample's bits under lapWord(lap); an unstorable lap stays empty.
    void storeBits(uint64_t lapHigh, uint32_t bits) noexcept {
        word.store(lapHigh == kEmptySlotWord ? kEmptySlotWord : lapHigh | bits,
                   std::memory_order_release);
    }

    void store(uint64_t lap, float sample) noexcept {
        storeBits(lapWord(lap), std::bit_cast<uint32_t>(sample));
    }

    void empty() noexcept { word.store(kEmptySlotWord, std::memory_order_relaxed); }

    // True with the sample when the slot holds the position of this lap.
    bool load(uint64_t lap, float &sample) const noexcept {
        const uint64_t read = word.load(std::memory_order_acquire);
        if (read >> 32 != lap || lap >= kEmptyLap) {
            return false;
        }
        sample = std::bit_cast<float>(static_cast<uint32_t>(read));
        return true;
    }
};
static_assert(sizeof(TimelineSlot) == 8 && std::atomic<uint64_t>::is_always_lock_free);

// Consecutive positions of a ring: slot index and lap, without a division per slot.
struct SlotCursor {
    SlotCursor(uint64_t position, uint32_t capacity)
        : index(static_cast<uint32_t>(position % capacity)), lap(position / capacity) {}

    void advance(uint32_t capacity) noexcept {
        if (++index == capacity) {
            index = 0;
            ++lap;
        }
    }

    uint32_t index;
    uint64_t lap;
};

using MarkWord = std::atomic<uint64_t>;

// True where the processor has AVX2: the render and the monitor read then take eight
// frames at a time. Tests clear it to run the path other processors take.
extern std::atomic<bool> useAvx2;

inline constexpr uint64_t markWord(uint64_t position, uint32_t mode) {
    return position << 2 | mode;
}

// The mode of a mark word that applies to this position, else 0.
inline constexpr uint32_t markMode(uint64_t word, uint64_t position) {
    const uint64_t difference = word ^ position << 2; // below 4 only when it carries position
    return difference < 4 ? static_cast<uint32_t>(difference) : 0;
}

} // namespace vrn::timeline

struct VRNMediaTimeline {
    explicit VRNMediaTimeline(uint32_t capacityFrames) noexcept : capacity(capacityFrames) {}
    ~VRNMediaTimeline();
    VRNMediaTimeline(const VRNMediaTimeline &) = delete;
    VRNMediaTimeline &operator=(const VRNMediaTimeline &) = delete;

    const uint32_t capacity;
    std::atomic<uint32_t> delay{vrn::timeline::kInitialDelayFrames};
    std::atomic<uint64_t> delayStart{0};
    std::atomic<uint64_t> countdown{0};
    std::atomic<uint64_t> scheduledDelay{0};
    // Written whole and read whole without ordering: relaxed.
    vrn::timeline::MarkWord *dumpMarks = nullptr;
    // Installed (release) only before their source is first activated; freed only by the
    // destructor.
    std::atomic<vrn::timeline::TimelineSlot *> rings[vrn::timeline::kSourceLimit] = {};
    std::atomic<vrn::timeline::MarkWord *> sourceDumps[vrn::timeline::kSourceLimit] = {};
    std::atomic<uint64_t> lastWrite[vrn::timeline::kSourceLimit] = {};
    // A write's end once its samples are stored (release), for readers that must not read
    // past what has really arrived.
    std::atomic<uint64_t> writeEnd[vrn::timeline::kSourceLimit] = {};
    std::atomic<uint64_t> lastRender{0};
    std::atomic<uint64_t> renderCount{0};
    std::atomic<float> levels[vrn::timeline::kSourceLimit] = {};
    std::atomic<uint64_t> activeMask{vrn::timeline::kFixedSourceMask};
    std::atomic<uint32_t> sourceCount{vrn::timeline::kFixedSourceCount};
    std::atomic<uint64_t> matches{0};
    std::atomic<bool> muteLocal{false};
    std::atomic<bool> peakCompression{false};
    std::atomic<float> mixGain{1.0f};
    std::atomic<float> outputLevel{0.0f};

    // sin(k x 2pi/48) in single precision, and the same times the tone amplitude:
    // the render looks them up instead of calling sin for every frame.
    float sine[vrn::timeline::kTonePeriodFrames] = {};
    float tone[vrn::timeline::kTonePeriodFrames] = {};
};
