// The timeline record behind the opaque VRNMediaTimeline handle, shared by the
// timeline's own sources (and, read-only, by its white-box tests).
#pragma once

#include "VRNMediaTimeline.h"

#include <atomic>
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

inline constexpr int64_t kEmptyTag = -1;

// Writer: tag -1, value, tag = position. Reader: tag, value, tag. The release on
// the value store and the acquire on the value load are what make a reader that
// sees a newer value also see the -1 that preceded it; every access is a plain
// move on x86, which keeps the audio paths near memory speed.
struct alignas(16) TimelineSlot {
    std::atomic<int64_t> tag{kEmptyTag};
    std::atomic<float> value{0.0f};

    void store(uint64_t position, float sample) noexcept {
        tag.store(kEmptyTag, std::memory_order_relaxed);
        value.store(sample, std::memory_order_release);
        tag.store(static_cast<int64_t>(position), std::memory_order_release);
    }

    // True with the sample when the slot holds exactly this position.
    bool load(uint64_t position, float &sample) const noexcept {
        const auto wanted = static_cast<int64_t>(position);
        if (tag.load(std::memory_order_acquire) != wanted) {
            return false;
        }
        const float read = value.load(std::memory_order_acquire);
        if (tag.load(std::memory_order_relaxed) != wanted) {
            return false;
        }
        sample = read;
        return true;
    }
};

using MarkWord = std::atomic<uint64_t>;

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
    // Installed only before their source is first activated; freed only by the destructor.
    std::atomic<vrn::timeline::TimelineSlot *> rings[vrn::timeline::kSourceLimit] = {};
    std::atomic<vrn::timeline::MarkWord *> sourceDumps[vrn::timeline::kSourceLimit] = {};
    std::atomic<uint64_t> lastWrite[vrn::timeline::kSourceLimit] = {};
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
