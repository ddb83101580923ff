#include "WindowBehaviour.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QWidget>
#include <algorithm>

namespace {

// The window a new one opens over: its parent's, else the active one (not itself); a
// sheet counts as the window it belongs to.
QWidget *anchorOf(QWidget *window) {
    QWidget *anchor =
        window->parentWidget() ? window->parentWidget()->window() : QApplication::activeWindow();
    while (anchor && anchor != window && anchor->parentWidget())
        anchor = anchor->parentWidget()->window();
    if (anchor == window || (anchor && (!anchor->isVisible() || anchor->isMinimized())))
        return nullptr;
    return anchor;
}

// The decorations the window manager draws around the anchor; a new window gets the same.
QMargins decorationsOf(const QWidget *anchor) {
    if (!anchor)
        return {};
    const QRect frame = anchor->frameGeometry();
    const QRect inner = anchor->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// An open list closes itself on Escape while it asks whether the key is a shortcut, and does
// not claim the key: the window's Escape would then match too and close the whole window. While
// a list or menu is open, Escape is its own: no shortcut takes it, and the key goes on to it.
class PopupKeepsEscape final : public QObject {
public:
    static void ensure() {
        static QPointer<PopupKeepsEscape> filter;
        if (filter || !qApp)
            return;
        filter = new PopupKeepsEscape(qApp);
        qApp->installEventFilter(filter);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::ShortcutOverride || !QApplication::activePopupWidget() ||
            !static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel))
            return false;
        event->accept();
        return true;
    }

private:
    using QObject::QObject;
};

} // namespace

QRect WindowBehaviour::placed(QSize size, QSize minimum, QMargins decorations, QRect anchor,
                              QRect available) {
    const QSize room = (available - decorations).size();
    const QSize fitted = size.boundedTo(room).expandedTo(minimum);
    QRect frame(QPoint(), fitted.grownBy(decorations));
    frame.moveCenter(anchor.isValid() ? anchor.center() : available.center());
    // Right and bottom edges first, so a window larger than the area keeps its title bar.
    frame.moveRight(std::min(frame.right(), available.right()));
    frame.moveBottom(std::min(frame.bottom(), available.bottom()));
    frame.moveLeft(std::max(frame.left(), available.left()));
    frame.moveTop(std::max(frame.top(), available.top()));
    return frame - decorations;
}

QMargins WindowBehaviour::decorations(QWidget *window) {
    const QMargins own = decorationsOf(window);
    return own.isNull() ? decorationsOf(anchorOf(window)) : own;
}

QScreen *WindowBehaviour::screenFor(QWidget *window) {
    QWidget *anchor = anchorOf(window);
    QScreen *screen = anchor ? anchor->screen() : window->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

void WindowBehaviour::place(QWidget *window, QPoint shift) {
    QWidget *anchor = anchorOf(window);
    QScreen *screen = screenFor(window);
    if (!screen)
        return;
    const QMargins decorations = decorationsOf(anchor);
    const QSize minimum = window->minimumSize().boundedTo(room(window));
    if (minimum != window->minimumSize())
        window->setMinimumSize(minimum);
    const QRect from = anchor ? anchor->frameGeometry() : QRect();
    const QRect inner =
        placed(window->size(), minimum, decorations, from.isValid() ? from.translated(shift) : from,
               screen->availableGeometry());
    window->resize(inner.size());
    // A window's position is that of its frame.
    window->move(inner.topLeft() - QPoint(decorations.left(), decorations.top()));
}

QSize WindowBehaviour::room(QWidget *window) {
    QScreen *screen = screenFor(window);
    if (!screen)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return (screen->availableGeometry() - decorations(window)).size();
}

void WindowBehaviour::addCloseKeys(QWidget *window, bool escape) {
    auto *close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window);
    QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
    if (!escape)
        return;
    auto *cancel = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(cancel, &QShortcut::activated, window, &QWidget::close);
    PopupKeepsEscape::ensure();
}

void WindowBehaviour::passQuitKey(QWidget *sheet) {
    const QKeySequence quitKey(Qt::CTRL | Qt::Key_Q);
    auto *quit = new QShortcut(quitKey, sheet);
    QObject::connect(quit, &QShortcut::activated, sheet, [sheet, quitKey] {
        const auto quitOf = [&quitKey](QWidget *window) -> QAction * {
            for (QAction *action : window->findChildren<QAction *>())
                if (action->shortcut() == quitKey && action->isEnabled())
                    return action;
            return nullptr;
        };
        // The window the sheet belongs to; a window of its own (the video window) uses
        // the command of any window that has it.
        QList<QWidget *> owners;
        if (sheet->parentWidget())
            owners.append(sheet->parentWidget()->window());
        else
            for (QWidget *window : QApplication::topLevelWidgets())
                if (window != sheet && window->isVisible())
                    owners.append(window);
        for (QWidget *owner : std::as_const(owners))
            if (QAction *action = quitOf(owner)) {
                action->trigger();
                return;
            }
    });
}

void WindowBehaviour::orderTabs(const QList<QWidget *> &parts) {
    QWidget *previous = nullptr;
    const auto follow = [&previous](QWidget *control) {
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    };
    for (QWidget *part : parts) {
        if (!part)
            continue;
        // The part's controls as its window's focus chain has them.
        QList<QWidget *> controls;
        if (part->focusPolicy() & Qt::TabFocus)
            controls.append(part);
        for (QWidget *w = part->nextInFocusChain(); w && w != part; w = w->nextInFocusChain())
            if (part->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy())
                controls.append(w);
        for (QWidget *control : std::as_const(controls)) {
            // A compound widget that hands its focus to this control (a web page's view to
            // the widget it renders in, made after the view) goes right before it: left
            // elsewhere in the chain, Tab would enter the control there a second time.
            // setTabOrder() follows a focus proxy, so the proxy waits while it is moved.
            for (QWidget *holder = control->parentWidget();
                 holder && holder != part->parentWidget(); holder = holder->parentWidget()) {
                if (holder->focusProxy() != control ||
                    (holder != part && !part->isAncestorOf(holder)))
                    continue;
                holder->setFocusProxy(nullptr);
                follow(holder);
                holder->setFocusProxy(control);
            }
            follow(control);
        }
    }
}
