#include "Platform/Audio/CaptureStamps.h"

#include <cmath>

namespace {

// Graph frames of difference that are a buffer's rounding, not a quantum change or a loss:
// a few, and two of the stream's own frames (a resampling adapter delivers one more or less
// now and then, 6 graph frames each at 8 kHz). Quanta differ by 32 at the least.
double toleranceFrames(double positionRate, double sampleRate) noexcept {
    return 4 + 2 * positionRate / sampleRate;
}

} // namespace

double CaptureStamps::stamp(const CaptureCycle &cycle, uint32_t frames,
                            double sampleRate) noexcept {
    if (!(sampleRate > 0))
        sampleRate = cycle.positionRate > 0 ? cycle.positionRate : 48000;
    const double seconds = frames / sampleRate;
    const double reported = cycle.hostTime - cycle.delay - seconds;
    const double graphFrames = seconds * cycle.positionRate;
    if (!m_started) {
        m_correction = 0;
        m_settling = 0;
    } else if (cycle.position && m_position && cycle.positionRate > 0 &&
               cycle.positionRate == m_positionRate) {
        const double tolerance = toleranceFrames(cycle.positionRate, sampleRate);
        if (std::fabs(graphFrames - m_graphFrames) > tolerance)
            m_settling = 2; // this buffer and the next
        // Nothing lost since the last buffer: the graph moved on by exactly its length.
        const double advanced =
            static_cast<double>(static_cast<int64_t>(*cycle.position - *m_position));
        const bool continuous = std::fabs(advanced - m_graphFrames) <= tolerance;
        if (m_settling > 0 && continuous && std::isfinite(m_next - reported))
            m_correction = m_next - reported;
    } else {
        m_settling = 0;
    }
    if (m_settling > 0)
        --m_settling;
    m_started = true;
    m_position = cycle.position;
    m_positionRate = cycle.positionRate;
    m_graphFrames = graphFrames;
    const double stamp = reported + m_correction;
    m_next = stamp + seconds;
    return stamp;
}
