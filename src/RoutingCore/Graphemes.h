#pragma once

#include <QString>

// Text lengths as the reader perceives them: grapheme clusters, not code units.
qsizetype graphemeCount(const QString &text);
// The first count grapheme clusters of text (all of it when shorter).
QString leadingGraphemes(const QString &text, qsizetype count);
