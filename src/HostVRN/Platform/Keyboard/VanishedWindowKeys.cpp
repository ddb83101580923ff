#include "Platform/Keyboard/VanishedWindowKeys.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <algorithm>
#include <xcb/xcb.h>

// Never shown: it only has to exist for the display server's keys to find it.
class VanishedWindowKeys::Catcher final : public QWindow {
public:
    explicit Catcher(std::function<void()> quit) : m_quit(std::move(quit)) {
        setFlags(Qt::Tool | Qt::FramelessWindowHint);
        create();
    }

protected:
    bool event(QEvent *event) override {
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // No window's shortcut takes a key meant for a window that has gone.
            event->accept();
            return true;
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (!key->isAutoRepeat() &&
                key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Q))
                QMetaObject::invokeMethod(this, m_quit, Qt::QueuedConnection);
            return true;
        }
        case QEvent::KeyRelease:
            return true;
        default:
            return QWindow::event(event);
        }
    }

private:
    std::function<void()> m_quit;
};

// Readdresses a key whose window no longer exists (the display server sends keys only to
// windows of ours) to the catcher.
class VanishedWindowKeys::Filter final : public QAbstractNativeEventFilter {
public:
    explicit Filter(QWindow &catcher) : m_catcher(catcher) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        const uint8_t kind = event->response_type & 0x7f;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE)
            return false;
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
        if (!windowExists(key->event))
            key->event = xcb_window_t(m_catcher.winId());
        return false; // the application reads it as usual
    }

private:
    static bool windowExists(xcb_window_t id) {
        const QWindowList windows = QGuiApplication::allWindows();
        return std::any_of(windows.begin(), windows.end(), [id](QWindow *window) {
            return window->handle() && xcb_window_t(window->winId()) == id;
        });
    }

    QWindow &m_catcher;
};

VanishedWindowKeys::VanishedWindowKeys(std::function<void()> quit) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    m_catcher = std::make_unique<Catcher>(std::move(quit));
    m_filter = std::make_unique<Filter>(*m_catcher);
    QCoreApplication::instance()->installNativeEventFilter(m_filter.get());
}

VanishedWindowKeys::~VanishedWindowKeys() {
    if (m_filter)
        QCoreApplication::instance()->removeNativeEventFilter(m_filter.get());
}
