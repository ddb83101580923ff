#pragma once

#include "Services/PageStreamFollower.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Which of a page's taps feeds one page stream: the latest. A page that taps a new track
// for a stream names the new tap; its first block starts the stream afresh, and blocks an
// ended tap still had on the way are dropped, so two taps never interleave in one stream
// (each counts its samples from 0: interleaved, every block would restart the stream).
// Blocks that name no tap count as one tap. Main thread.
class PageTapLatch {
public:
    // A tap's name as a message gives it: a text of at most 64 characters; empty otherwise.
    static QString name(const QJsonObject &message) {
        const QJsonValue tap = message.value(QLatin1String("tap"));
        return tap.isString() && tap.toString().size() <= 64 ? tap.toString() : QString();
    }

    // False when the block comes from a tap that was replaced: it goes nowhere.
    bool admit(const QString &tap, PageStreamFollower &stream) {
        if (tap == m_current)
            return true;
        if (m_ended.contains(tap))
            return false;
        m_ended.append(m_current);
        if (m_ended.size() > maxEnded)
            m_ended.removeFirst();
        m_current = tap;
        stream.reset();
        return true;
    }
    void clear() {
        m_current.clear();
        m_ended.clear();
    }

private:
    // Ended taps remembered: a page replaces a tap now and then, not many at once.
    static constexpr qsizetype maxEnded = 16;
    QString m_current;
    QStringList m_ended;
};
