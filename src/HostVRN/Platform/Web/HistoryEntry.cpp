/*
 * Reads the address and HTTP status of the shown history entry by writing QWebEngineHistory to a
 * stream and reading it back field by field in the version 3 or 4 layout. It gives none whenever a
 * read fails or the result disagrees with history.currentItem().
 */
#include "Platform/Web/HistoryEntry.h"

#include <QBuffer>
#include <QDataStream>
#include <QWebEngineHistory>

std::optional<ShownEntry> shownEntry(const QWebEngineHistory &history) {
    QByteArray written;
    {
        QDataStream out(&written, QIODevice::WriteOnly);
        out << history;
    }
    QDataStream in(written);
    qint32 version = 0;
    qint32 count = 0;
    qint32 current = -1;
    in >> version >> count >> current;
    // The forms this engine writes: 3, and 4 with each entry's icon.
    if (in.status() != QDataStream::Ok || version < 3 || version > 4 || count < 1 || current < 0 ||
        current >= count)
        return std::nullopt;
    std::optional<ShownEntry> shown;
    for (qint32 i = 0; i < count; ++i) {
        QUrl url, referrer, original, icon;
        QString title;
        QByteArray state;
        qint32 transition = 0, referrerPolicy = 0, status = 0;
        bool postData = false, userAgent = false;
        qint64 visited = 0;
        in >> url >> title >> state >> transition >> postData >> referrer >> referrerPolicy >>
            original >> userAgent >> visited >> status;
        if (version >= 4)
            in >> icon;
        if (in.status() != QDataStream::Ok)
            return std::nullopt;
        if (i == current)
            shown = ShownEntry{url, status};
    }
    // An entry the engine left out would shift every index after it.
    if (!in.atEnd() || !shown || shown->url != history.currentItem().url())
        return std::nullopt;
    return shown;
}
