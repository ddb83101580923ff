#pragma once

#include "../Transcription/TranscriptionFixture.h"
#include "StrayGestures.h"

#include <QComboBox>
#include <QWidget>

// The transcription fixture's whole program engine, for the delay and transcription views.
class DelayViewsFixture : public TranscriptionFixture {
protected:
    // Chooses a pop-up entry as the host would: the picker reports the activation.
    static void choose(QComboBox *picker, const QString &text) {
        const int index = picker->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }

    // With audio stopped a change of delay is applied at once.
    void setDelay(double seconds) {
        engine->setDumpDelayEnabled(true);
        engine->changeDelay(seconds);
        ASSERT_EQ(engine->selectedDelaySeconds(), seconds);
        ASSERT_FALSE(engine->delayChangePending());
    }
};
