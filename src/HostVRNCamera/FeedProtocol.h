#pragma once

// Wire format of the feed socket; PROTOCOL.md describes it for feeders. Messages are
// fixed-layout little-endian structures, one per SOCK_SEQPACKET datagram.

#include <cstdint>

namespace hostvrn::camera::feed {

inline constexpr std::uint32_t kMagic = 0x434E5256; // "VRNC"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr const char *kSocketName = "camera.sock";
inline constexpr std::uint32_t kSlotCount = 2;
inline constexpr std::uint64_t kMaxSlotBytes = 64ull << 20;
inline constexpr std::int64_t kNoPresentationTime = INT64_MIN;

enum class Type : std::uint16_t {
    Hello = 1,
    DeviceInfo = 2,
    GetStreamProperties = 3,
    StreamProperties = 4,
    SetStreamProperties = 5,
    Status = 6,
    AttachBuffers = 7,
    StartStream = 8,
    StopStream = 9,
    Frame = 10,
    FrameTaken = 11,
    OutputScheduled = 12,
    Error = 13,
};

enum Status : std::int32_t {
    StatusOk = 0,
    StatusInvalidParameter = -50,
    StatusNotAuthorized = -1,
    StatusBadRequest = -2,
    StatusNoBuffers = -3,
};

enum Stream : std::uint32_t { StreamSource = 0, StreamSink = 1 };

enum TakenStatus : std::int32_t {
    TakenRead = 0,       // the service copied the pixels
    TakenNotStarted = 1, // the sink is not started by this connection
    TakenQueueFull = 2,  // more than the sink queue size was in flight
    TakenInvalid = 3,    // slot, size or stride outside the attached buffer
    TakenNoMemory = 4,   // the service had no frame buffer free
    TakenStopped = 5,    // the sink stopped before the frame was read
};

#pragma pack(push, 1)
struct Header {
    std::uint32_t magic = kMagic;
    std::uint16_t version = kVersion;
    std::uint16_t type = 0;
};

struct Text64 {
    char text[64] = {};
};

struct FormatDescription {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pixelFormat;
    std::uint32_t frameDurationValue;
    std::uint32_t frameDurationTimescale;
};

struct DeviceInfoMessage {
    Header header;
    Text64 deviceIdentifier;
    Text64 name;
    Text64 model;
    Text64 manufacturer;
    std::uint32_t transportType; // 'virt'
    Text64 sourceStreamName;
    Text64 sourceStreamIdentifier;
    Text64 sinkStreamName;
    Text64 sinkStreamIdentifier;
    std::uint32_t formatCount;
    FormatDescription formats[2];
};

struct StreamRequest {
    Header header;
    std::uint32_t stream;
};

struct StreamPropertiesMessage {
    Header header;
    std::int32_t status;
    std::uint32_t stream;
    std::int32_t activeFormatIndex;
    std::uint32_t frameDurationValue;
    std::uint32_t frameDurationTimescale;
    std::uint32_t hasSinkProperties;
    std::uint32_t sinkBufferQueueSize;
    std::uint32_t sinkBuffersRequiredForStartup;
};

enum SetFlags : std::uint32_t { SetFormatIndex = 1, SetFrameDuration = 2 };

struct SetStreamPropertiesMessage {
    Header header;
    std::uint32_t stream;
    std::uint32_t flags;
    std::int32_t activeFormatIndex;
    std::uint32_t frameDurationValue;
    std::uint32_t frameDurationTimescale;
};

struct StatusMessage {
    Header header;
    std::uint16_t request; // the Type answered
    std::uint16_t reserved = 0;
    std::int32_t status;
};

struct AttachBuffersMessage { // carries kSlotCount memfds as SCM_RIGHTS
    Header header;
    std::uint32_t slotCount;
    std::uint64_t slotBytes[2];
};

struct FrameMessage {
    Header header;
    std::uint32_t slot;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    std::uint32_t pixelFormat;
    std::int64_t presentationTimeNs; // CLOCK_MONOTONIC
    std::uint64_t sequence;
};

struct FrameTakenMessage {
    Header header;
    std::uint64_t sequence;
    std::uint32_t slot;
    std::int32_t status; // TakenStatus
};

struct OutputScheduledMessage {
    Header header;
    std::uint64_t sequence;
    std::int64_t hostTimeNs;
};

struct ErrorMessage {
    Header header;
    std::int32_t code;
    char text[200];
};
#pragma pack(pop)

inline constexpr std::size_t kMaxMessageBytes = 1024;
static_assert(sizeof(DeviceInfoMessage) <= kMaxMessageBytes);

} // namespace hostvrn::camera::feed
