/*
 * Builds the warning question that comes before ending a live session, and offers it two ways. ask
 * blocks in a nested event loop and returns the choice. open shows the question window-modal,
 * returns at once and runs the caller's action later. Both go through makeQuestion, which makes
 * Cancel both the default and the Escape button, so Enter or Escape never picks the destructive
 * action.
 */
#include "Views/LiveSessionQuestion.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

bool ending = false;

// endButton is an out parameter. Callers compare clickedButton() against it, so Cancel, Escape and
// closing the box all count as not choosing the action.
QMessageBox *makeQuestion(QWidget *parent, const QString &question, const QString &action,
                          QPushButton *&endButton, const QString &consequence = {}) {
    auto *box = new QMessageBox(parent);
    box->setWindowTitle(QStringLiteral("Varnow Host"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(question);
    if (!consequence.isEmpty())
        box->setInformativeText(consequence.toHtmlEscaped());
    endButton = box->addButton(action, QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

} // namespace

bool LiveSessionQuestion::ask(QWidget *parent, const QString &question, const QString &action) {
    QPushButton *endButton = nullptr;
    // The parent may go while the question waits; the question goes with it.
    QPointer<QMessageBox> box = makeQuestion(parent, question, action, endButton);
    box->exec();
    // exec can return after the parent, and the box with it, has been deleted. The QPointer then
    // reads null and the answer counts as Cancel.
    if (!box)
        return false;
    const bool chosen = box->clickedButton() == endButton;
    // The box has a parent, so without this it would stay alive until that parent goes.
    delete box.data();
    return chosen;
}

QMessageBox *LiveSessionQuestion::open(QWidget *parent, const QString &question,
                                       const QString &action, std::function<void()> end,
                                       const QString &consequence) {
    QPushButton *endButton = nullptr;
    QMessageBox *box = makeQuestion(parent, question, action, endButton, consequence);
    // open returns without waiting, so the box must delete itself once it closes. WindowModal
    // blocks only the parent's window.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // After the question has gone: the action may close the window it belongs to.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, endButton, context = QPointer<QWidget>(parent), end = std::move(end)] {
                         if (box->clickedButton() == endButton && end && context)
                             QMetaObject::invokeMethod(context, end, Qt::QueuedConnection);
                     });
    box->open();
    return box;
}

void LiveSessionQuestion::setApplicationEnding(bool value) {
    ending = value;
}

bool LiveSessionQuestion::applicationEnding() {
    return ending;
}
