#pragma once

#include <QString>
#include <functional>
#include <optional>

class ProgramMediaEngine;
class QMessageBox;
class QWidget;
struct DelayTransition;

// The one door for every control that changes the program delay: while the program plays
// out, a change that fills a longer delay with dead air or cuts the delay asks first and
// says what it costs on air; otherwise the change is made at once. Main thread only.
namespace DelayChangeQuestion {

// The object name of the open question.
inline constexpr const char *objectName = "delayChangeQuestion";

struct Texts {
    QString question;
    QString action;
    QString consequence;
};

// What the question says about a planned change.
Texts texts(const DelayTransition &change, double now);

// Makes `change`, which asks the engine for `nextDelay` (none: the delay stays), at once when
// that costs nothing on air; else asks over `from` and makes it only when the host agrees.
// Cancel changes nothing; the control shows the engine's state, so it keeps its old one.
// Returns the open question, if one was asked.
QMessageBox *confirm(QWidget *from, const ProgramMediaEngine &program,
                     std::optional<double> nextDelay, std::function<void()> change);

} // namespace DelayChangeQuestion
