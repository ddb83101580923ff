/*
 * Answers each CameraFeed call from the shared State a test sets up, and records in that State
 * what the code under test did. Slots exist only after a successful attachBuffers and are emptied
 * by disconnect. A slot is free when it has bytes and the state does not mark it out, so frames
 * sent without takesAtOnce keep their slot until the test calls takeAll.
 */
#include "Platform/Camera/FakeCameraFeed.h"

#include <QCryptographicHash>

// Hashes every byte the image spans, row padding included, so a digest from sendFrame depends on
// the stride as well as the pixels.
QByteArray FakeCameraFeed::digest(const QImage &image) {
    return QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes()),
        QCryptographicHash::Md5);
}

std::optional<CameraFeed::DeviceInfo> FakeCameraFeed::connect() {
    // Counted even when the fake does not answer, so a test sees retries.
    ++m_state->connects;
    if (!m_state->answers)
        return std::nullopt;
    m_state->connected = true;
    return m_state->info;
}

int32_t FakeCameraFeed::setStreamProperties(uint32_t stream, int32_t formatIndex) {
    m_state->propertiesSet.emplace_back(stream, formatIndex);
    return m_state->setStatus;
}

int32_t FakeCameraFeed::attachBuffers(std::size_t slotBytes) {
    // A failing status leaves the slots as they were (empty after construction or disconnect), so
    // freeSlot then finds none.
    if (m_state->attachStatus != 0)
        return m_state->attachStatus;
    for (auto &slot : m_slots)
        slot.assign(slotBytes, 0);
    return 0;
}

int32_t FakeCameraFeed::startStream() {
    m_state->started = m_state->startStatus == 0;
    return m_state->startStatus;
}

// Lowest free index first: with both slots free, slot 0 is used.
std::optional<int> FakeCameraFeed::freeSlot() {
    for (int i = 0; i < slotCount; ++i)
        if (!m_slots[std::size_t(i)].empty() && !m_state->out[std::size_t(i)])
            return i;
    return std::nullopt;
}

uint8_t *FakeCameraFeed::slotData(int slot) {
    return m_slots[std::size_t(slot)].data();
}

bool FakeCameraFeed::sendFrame(int slot, int width, int height, int stride,
                               int64_t presentationTimeNs) {
    // Leaves the slot's out flag untouched, so the slot stays free as the contract requires for a
    // failed send.
    if (m_state->sendFails)
        return false;
    // The view wraps the slot's bytes without copying; copy() detaches it before the slot is
    // written again.
    const QImage view(m_slots[std::size_t(slot)].data(), width, height, stride,
                      QImage::Format_ARGB32_Premultiplied);
    m_state->lastImage = view.copy();
    m_state->frames.push_back({slot, m_state->keepsImages ? m_state->lastImage : QImage(),
                               digest(view), presentationTimeNs});
    m_state->out[std::size_t(slot)] = !m_state->takesAtOnce;
    return true;
}

void FakeCameraFeed::disconnect() {
    m_state->connected = false;
    m_state->started = false;
    m_state->out.fill(false);
    for (auto &slot : m_slots)
        slot.clear();
}
