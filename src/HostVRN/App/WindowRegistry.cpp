#include "WindowRegistry.h"

#include "Views/WindowBehaviour.h"

#include <QVBoxLayout>
#include <utility>

WindowRegistry::~WindowRegistry() {
    deleteAll();
}

void WindowRegistry::deleteAll() {
    for (const QPointer<QWidget> &window : std::exchange(m_open, {}))
        delete window.data();
}

void WindowRegistry::declare(const QString &identifier, Declaration declaration) {
    m_declared.insert(identifier, std::move(declaration));
}

QWidget *WindowRegistry::window(const QString &identifier) const {
    return m_open.value(identifier).data();
}

QWidget *WindowRegistry::open(const QString &identifier) {
    if (!m_declared.contains(identifier))
        return nullptr;
    QWidget *existing = window(identifier);
    if (!existing) {
        const Declaration &declaration = m_declared[identifier];
        existing = new QWidget(nullptr, Qt::Window);
        existing->setAttribute(Qt::WA_DeleteOnClose);
        existing->setObjectName(identifier);
        existing->setWindowTitle(declaration.title);
        auto *layout = new QVBoxLayout(existing);
        layout->setContentsMargins(declaration.inset, declaration.inset, declaration.inset,
                                   declaration.inset);
        QWidget *content = declaration.makeContent();
        content->setParent(existing);
        layout->addWidget(content);
        // Never smaller than the content allows.
        existing->setMinimumSize(existing->minimumSizeHint());
        existing->resize(declaration.defaultSize.expandedTo(existing->minimumSizeHint()));
        WindowBehaviour::place(existing);
        WindowBehaviour::addCloseKeys(existing, declaration.closesOnEscape);
        m_open.insert(identifier, existing);
    }
    existing->show();
    existing->setWindowState(existing->windowState() & ~Qt::WindowMinimized);
    existing->raise();
    existing->activateWindow();
    return existing;
}
