#pragma once

#include <QString>
#include <functional>

class QMessageBox;
class QWidget;

// The one question before something ends what is on air: "End the live session and …?"
// with the action and Cancel (the default, also on Escape). Main thread only.
namespace LiveSessionQuestion {

// What a question says under it when the caller on a screener's line would be dropped.
inline const QString screenerCallerDropped =
    QStringLiteral("The caller on the screener line is disconnected.");

// Asks and waits for the answer; true when the host chose the action.
bool ask(QWidget *parent, const QString &question, const QString &action);

// Shows the question over parent's window and returns at once: `end` runs only when the
// host chooses the action; Cancel, Escape or closing the question change nothing. The
// question goes with parent, so `end` never runs on a window that has gone. `consequence`,
// when given, says under the question what the action does to what is on air.
QMessageBox *open(QWidget *parent, const QString &question, const QString &action,
                  std::function<void()> end, const QString &consequence = {});

// The application ends everything now (the host chose to quit, or the system ends it):
// its windows close without asking again.
void setApplicationEnding(bool ending);
bool applicationEnding();

} // namespace LiveSessionQuestion
