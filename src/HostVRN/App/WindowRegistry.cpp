/*
 * Keeps the declarations of the application's windows by identifier, together with the windows now
 * open. Open windows are held by QPointer, so a window deleted on close reads as null in window()
 * with no bookkeeping. open builds a window from its declaration only when none is open, and wraps
 * the content in a scroll area when its minimum needs more than the screen's room. Either way it
 * shows, unminimises, raises and activates the window. deleteAll and the destructor delete every
 * window still open.
 */
#include "WindowRegistry.h"

#include "Views/WindowBehaviour.h"

#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

WindowRegistry::~WindowRegistry() {
    deleteAll();
}

void WindowRegistry::deleteAll() {
    // std::exchange empties m_open before anything is deleted; windows already closed read as null
    // here, and deleting null does nothing.
    for (const QPointer<QWidget> &window : std::exchange(m_open, {}))
        delete window.data();
}

void WindowRegistry::declare(const QString &identifier, Declaration declaration) {
    m_declared.insert(identifier, std::move(declaration));
}

QWidget *WindowRegistry::window(const QString &identifier) const {
    // Null for an identifier never opened, and for one whose window was closed and so deleted.
    return m_open.value(identifier).data();
}

QWidget *WindowRegistry::open(const QString &identifier) {
    if (!m_declared.contains(identifier))
        return nullptr;
    QWidget *existing = window(identifier);
    if (!existing) {
        const Declaration &declaration = m_declared[identifier];
        // A top-level window with no parent: the registry tracks it, and WA_DeleteOnClose deletes
        // it when closed, so the next open builds a fresh one.
        existing = new QWidget(nullptr, Qt::Window);
        existing->setAttribute(Qt::WA_DeleteOnClose);
        existing->setObjectName(identifier);
        existing->setWindowTitle(declaration.title);
        auto *layout = new QVBoxLayout(existing);
        layout->setContentsMargins(declaration.inset, declaration.inset, declaration.inset,
                                   declaration.inset);
        QWidget *content = declaration.makeContent();
        content->setParent(existing);
        // Content larger than the screen's room scrolls, so that the window fits the screen
        // whole and none of it is out of reach.
        const QSize room = WindowBehaviour::room(existing);
        // For example, content needing 900 × 700 with an inset of 12 needs 924 × 724; on a room of
        // 1280 × 720 the height does not fit, so a scroll area takes the content.
        const QSize needed = content->minimumSizeHint()
                                 .expandedTo(content->minimumSize())
                                 .grownBy(layout->contentsMargins());
        if (needed.width() > room.width() || needed.height() > room.height()) {
            auto *scroll = new QScrollArea(existing);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setWidget(content);
            content = scroll;
        }
        layout->addWidget(content);
        // Never smaller than the content allows.
        existing->setMinimumSize(existing->minimumSizeHint());
        // The declared size, grown in either direction where the minimum the layout needs is
        // larger.
        existing->resize(declaration.defaultSize.expandedTo(existing->minimumSizeHint()));
        WindowBehaviour::place(existing);
        WindowBehaviour::addCloseKeys(existing, declaration.closesOnEscape);
        m_open.insert(identifier, existing);
    }
    existing->show();
    // Clears only the minimised flag, keeping a maximised or full-screen state.
    existing->setWindowState(existing->windowState() & ~Qt::WindowMinimized);
    existing->raise();
    existing->activateWindow();
    return existing;
}
