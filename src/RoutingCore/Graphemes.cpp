/*
 * Counts and cuts strings at grapheme cluster boundaries using QTextBoundaryFinder.
 */
#include "Graphemes.h"

#include <QTextBoundaryFinder>

qsizetype graphemeCount(const QString &text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Each step to the next boundary ends one cluster, so the number of steps is the number of
    // clusters.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString leadingGraphemes(const QString &text, qsizetype count) {
    if (count <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    qsizetype end = 0;
    while (taken < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return text;
        end = next;
        ++taken;
    }
    // end is the code-unit offset after the count-th cluster, so the cut falls on a cluster
    // boundary.
    return text.left(end);
}
