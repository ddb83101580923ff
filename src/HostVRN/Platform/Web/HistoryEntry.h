#pragma once

#include <QUrl>
#include <optional>

class QWebEngineHistory;

// The history entry of the document shown: its address and the HTTP status the engine keeps
// with it (0 for none), read from the history as the engine writes it out, since a load
// that ends in a navigation that never commits (refused, a 204, stopped) reports only that
// navigation. None when the history cannot be read.
struct ShownEntry {
    QUrl url;
    int status = 0;
};
std::optional<ShownEntry> shownEntry(const QWebEngineHistory &history);
