#pragma once

#include <array>
#include <cstdint>

namespace hostvrn::camera {

inline constexpr const char *kDeviceName = "Varnow Camera (Virtual)";
inline constexpr const char *kDeviceModel = "Varnow Camera (Virtual)";
inline constexpr const char *kDeviceIdentifier = "4B7C4058-A637-45B1-B931-B69085379A11";
inline constexpr const char *kTransportType = "virt";
inline constexpr const char *kSourceStreamName = "Varnow Camera Video";
inline constexpr const char *kSourceStreamIdentifier = "0B23376D-A744-44DB-BC61-0C06BCF06A1D";
inline constexpr const char *kSinkStreamName = "Varnow Camera Input";
inline constexpr const char *kSinkStreamIdentifier = "BA73F035-BD24-45A3-A582-5437E5390DD7";
inline constexpr const char *kServiceIdentifier = "com.varnow.host.camera";
inline constexpr const char *kLogCategory = "producer";

// 'BGRA' as a little-endian four-character code: bytes B, G, R, A in memory.
inline constexpr std::uint32_t kPixelFormatBGRA = std::uint32_t('B') | std::uint32_t('G') << 8 |
                                                  std::uint32_t('R') << 16 |
                                                  std::uint32_t('A') << 24;

struct FrameSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const FrameSize &, const FrameSize &) = default;
};

// Index order is part of the device contract: 0 is 4:3, 1 is 16:9.
inline constexpr std::array<FrameSize, 2> kFormats{{{1024, 768}, {1280, 720}}};

inline constexpr int kFramesPerSecond = 30;
inline constexpr double kTickPeriod = 1.0 / kFramesPerSecond;
inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr int kSinkQueueSize = 2;
inline constexpr int kSinkBuffersRequiredForStartup = 1;
inline constexpr int kPoolAllocationThreshold = 8;

// Status returned for a stream property value the device does not accept.
inline constexpr int kStatusInvalidParameter = -50;

// Frame path windows, in seconds.
inline constexpr double kAcceptAhead = 0.1;
inline constexpr double kAcceptBehind = 0.3;
inline constexpr double kFrameReuse = 1.0;
inline constexpr double kFrameOwnStamp = 0.25;

inline int formatIndexOf(FrameSize size) {
    for (int i = 0; i < int(kFormats.size()); ++i) {
        if (kFormats[i] == size)
            return i;
    }
    return -1;
}

} // namespace hostvrn::camera
