/*
 * Checks MixMinus::frame against a table of inputs. The send is the gained local voice, or 0 when
 * muted, and the program adds the gained remote voice to the send. Each result is clamped to -1 to
 * 1, and a result that is not finite becomes 0.
 */
#include "MixMinus.h"

#include <gtest/gtest.h>
#include <limits>

TEST(MixMinus, SendCarriesOnlyTheLocalVoiceAndBothAreClamped) {
    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float local, remote;
        bool muted;
        float localGain, remoteGain;
        float send, program;
    };
    const Case cases[] = {
        {0.5f, 0.8f, false, 1, 1, 0.5f, 1.0f},       // program clamped
        {0.5f, 0.8f, true, 1, 1, 0.0f, 0.8f},        // muted: nothing sent
        {notANumber, 0.8f, false, 1, 1, 0.0f, 0.0f}, // a bad local sample silences both
        {notANumber, 0.8f, true, 1, 1, 0.0f, 0.8f},  // unless muted away
        {0.25f, 0.25f, false, 2, 0.5f, 0.5f, 0.625f},
        {-0.9f, -0.9f, false, 1, 1, -0.9f, -1.0f},
        {3.0f, 0.0f, false, 1, 1, 1.0f, 1.0f},
        {inf, 0.0f, false, 1, 1, 0.0f, 0.0f}, // infinite becomes 0, not full scale
        {0.5f, inf, false, 1, 1, 0.5f, 0.0f},
        {0.5f, -inf, false, 1, 0, 0.5f, 0.0f}, // inf x 0 is not a number
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.local << " " << c.remote << " muted " << c.muted);
        // Worked case: local 0.25 at gain 2 sends 0.5, and remote 0.25 at gain 0.5 adds 0.125, so
        // the program is 0.625. In the first case 0.5 plus 0.8 would be 1.3, which clamps to 1.
        const MixMinus::Frame f =
            MixMinus::frame(c.local, c.remote, c.muted, c.localGain, c.remoteGain);
        EXPECT_FLOAT_EQ(f.send, c.send);
        EXPECT_FLOAT_EQ(f.program, c.program);
    }
}
