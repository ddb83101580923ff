#pragma once

#include "../Transcription/TranscriptionFixture.h"
#include "StrayGestures.h"
#include "Views/DelayChangeQuestion.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QMessageBox>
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

    // The open question about a change of delay over `window`, if any.
    static QMessageBox *delayQuestion(QWidget *window) {
        return window->findChild<QMessageBox *>(
            QString::fromLatin1(DelayChangeQuestion::objectName));
    }
    // Answers the open question with its action or Cancel, and lets the answer take effect.
    static void answerDelayQuestion(QWidget *window, bool agree) {
        QMessageBox *box = delayQuestion(window);
        ASSERT_TRUE(box);
        QAbstractButton *chosen = box->button(QMessageBox::Cancel);
        for (QAbstractButton *button : box->buttons())
            if (agree && box->buttonRole(button) == QMessageBox::DestructiveRole)
                chosen = button;
        chosen->click();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !delayQuestion(window);
        }));
        settle();
    }

    // With audio stopped a change of delay is applied at once.
    void setDelay(double seconds) {
        engine->setDumpDelayEnabled(true);
        engine->changeDelay(seconds);
        ASSERT_EQ(engine->selectedDelaySeconds(), seconds);
        ASSERT_FALSE(engine->delayChangePending());
    }
};
