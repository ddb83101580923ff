#pragma once

#include "Platform/Camera/CameraFeed.h"

#include <QImage>
#include <array>

// The camera service for tests: answers as configured, keeps the two slots in memory and
// records every frame sent (its picture, or only a digest of its pixels where a test sends
// many, with its time). Slots come back only when the test says so.
class FakeCameraFeed final : public CameraFeed {
public:
    struct SentFrame {
        int slot = 0;
        QImage image; // null unless the state keeps images
        QByteArray digest;
        int64_t presentationTimeNs = 0;
    };
    // A digest of a picture's pixels, to compare sent frames with expected ones.
    static QByteArray digest(const QImage &image);
    // What the fake answers; shared so a test keeps it after the output took the feed.
    struct State {
        bool answers = true;
        DeviceInfo info{QStringLiteral("4B7C4058-A637-45B1-B931-B69085379A11"),
                        QStringLiteral("BA73F035-BD24-45A3-A582-5437E5390DD7"),
                        {QSize(1024, 768), QSize(1280, 720)}};
        int32_t setStatus = 0;
        int32_t attachStatus = 0;
        int32_t startStatus = 0;
        bool sendFails = false;
        // The service takes every frame at once (no slot stays out).
        bool takesAtOnce = false;
        // Each sent frame keeps a copy of its picture (else only its digest).
        bool keepsImages = true;
        bool connected = false;
        bool started = false;
        std::vector<std::pair<uint32_t, int32_t>> propertiesSet; // stream, index
        std::vector<SentFrame> frames;
        QImage lastImage;
        std::array<bool, slotCount> out{};
        int connects = 0;
        // Returns every slot, as FrameTaken answers would.
        void takeAll() { out.fill(false); }
    };

    explicit FakeCameraFeed(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    bool waits() const override { return false; }
    std::optional<DeviceInfo> connect() override;
    int32_t setStreamProperties(uint32_t stream, int32_t formatIndex) override;
    int32_t attachBuffers(std::size_t slotBytes) override;
    int32_t startStream() override;
    std::optional<int> freeSlot() override;
    uint8_t *slotData(int slot) override;
    bool sendFrame(int slot, int width, int height, int stride,
                   int64_t presentationTimeNs) override;
    void disconnect() override;

private:
    std::shared_ptr<State> m_state;
    std::array<std::vector<uint8_t>, slotCount> m_slots;
};
