/*
 * Builds and shows the confirmation for a program delay change. `confirm` asks the engine for a
 * planned transition at the current clock time. When there is none, the change runs at once and
 * `nullptr` is returned. Otherwise it returns the question already open in the window, found by
 * its object name, or opens one through LiveSessionQuestion with the texts from `texts` and names
 * it so that a later call finds it.
 */
#include "Views/DelayChangeQuestion.h"

#include "Models/DelayTransition.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Clock/HostClock.h"
#include "Views/LiveSessionQuestion.h"

#include <QLocale>
#include <QMessageBox>
#include <QWidget>
#include <cmath>

namespace {

// Whole seconds, or one fraction digit where a delay has one.
QString number(double seconds) {
    // Rounds to tenths, then drops a zero fraction: 2.04 gives "2", while 2.46 gives 2.5 and shows
    // "2.5", in the user's locale.
    const double tenths = std::round(seconds * 10) / 10;
    return QLocale().toString(tenths, 'f', tenths == std::round(tenths) ? 0 : 1);
}

QString spelled(double seconds) {
    return number(seconds) +
           (seconds == 1 ? QStringLiteral(" second") : QStringLiteral(" seconds"));
}

QString brief(double seconds) {
    // Floors at one second, so a boundary 0.3 s away reads "1 s" rather than "0 s".
    return number(std::max(seconds, 1.0)) + QStringLiteral(" s");
}

} // namespace

DelayChangeQuestion::Texts DelayChangeQuestion::texts(const DelayTransition &change, double now) {
    const QString fromTo =
        QStringLiteral("from %1 to %2").arg(spelled(change.previous), spelled(change.next));
    if (change.grows())
        return {QStringLiteral("Raise the program delay %1 now?").arg(fromTo),
                QStringLiteral("Raise Delay"),
                QStringLiteral("In about %1 the program goes silent for about %2, with "
                               "countdown beeps, while the longer delay fills.")
                    .arg(brief(change.boundary - now), brief(change.added()))};
    // A cut from 8 to 5 seconds says the next "3 s" never goes out and "5 s" is left to dump.
    return {QStringLiteral("Cut the program delay %1 now?").arg(fromTo),
            QStringLiteral("Cut Delay"),
            QStringLiteral("What is said in the next %1 never goes out, and after that the "
                           "next words go out with only %2 to dump.")
                .arg(brief(change.previous - change.next), brief(change.next))};
}

QMessageBox *DelayChangeQuestion::confirm(QWidget *from, const ProgramMediaEngine &program,
                                          std::optional<double> nextDelay,
                                          std::function<void()> change) {
    const double now = HostClock::now();
    const std::optional<DelayTransition> planned =
        nextDelay ? program.plannedDelayChange(*nextDelay, now) : std::nullopt;
    // Either no delay was asked for, or the engine plans no costly transition for it.
    if (!planned) {
        change();
        return nullptr;
    }
    // One question at a time in a window; a second click waits for its answer.
    if (auto *open = from->window()->findChild<QMessageBox *>(QString::fromLatin1(objectName)))
        return open;
    const Texts said = texts(*planned, now);
    QMessageBox *box = LiveSessionQuestion::open(from, said.question, said.action,
                                                 std::move(change), said.consequence);
    box->setObjectName(QString::fromLatin1(objectName));
    return box;
}
