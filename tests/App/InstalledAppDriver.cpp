// A Qt plugin that plays the host in an installed application the tests start from outside
// (QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=hostvrn-test-driver): it signs in, hosts one
// show and connects its video with the buttons a host would press. The installed program
// stays the one that was signed; this is loaded into it only by the test's environment.
//   HOSTVRN_DRIVER_LOGIN, HOSTVRN_DRIVER_PASSWORD  the sign-in
//   HOSTVRN_DRIVER_SHOW                            the title of the show to host
//   HOSTVRN_DRIVER_BUTTON                          the host-line sheet's buttons to press in
//                                                  turn ("A|B"), each once it is there
//   HOSTVRN_DRIVER_TAB                             a tab to open then (optional)
//   HOSTVRN_DRIVER_SCREENSHOTS                     where the windows' pictures go
//   HOSTVRN_DRIVER_DUMP_EVERY                      seconds between presses of the dump
//                                                  button afterwards (optional)
// Each step done is said on stderr as "driver: <step>".
//   HOSTVRN_DRIVER_ENVIRONMENT                     instead: say each entry of the process's
//                                                  environment as "driver: environment <entry>"
#include <QApplication>
#include <QDir>
#include <QGenericPlugin>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

extern char **environ;

namespace {

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QString setting(const char *name) {
    return qEnvironmentVariable(name);
}

template <typename W> W *shown(const std::function<bool(W *)> &matches) {
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *w = qobject_cast<W *>(widget);
            w && w->isVisible() && w->isEnabled() && matches(w))
            return w;
    return nullptr;
}

QPushButton *button(const QString &text) {
    return shown<QPushButton>([&](QPushButton *b) { return b->text() == text; });
}

QLineEdit *field(const QString &name) {
    return shown<QLineEdit>([&](QLineEdit *e) { return e->accessibleName() == name; });
}

// The "primary" button of the table row that shows the title.
QPushButton *rowButton(const QString &title) {
    for (QWidget *widget : QApplication::allWidgets()) {
        auto *table = qobject_cast<QTableWidget *>(widget);
        if (!table || !table->isVisible())
            continue;
        for (int row = 0; row < table->rowCount(); ++row) {
            bool titled = false;
            QPushButton *primary = nullptr;
            for (int column = 0; column < table->columnCount(); ++column) {
                if (QTableWidgetItem *item = table->item(row, column);
                    item && item->text() == title)
                    titled = true;
                QWidget *cell = table->cellWidget(row, column);
                if (!cell)
                    continue;
                for (QLabel *label : cell->findChildren<QLabel *>())
                    titled = titled || label->text() == title;
                if (auto *b = cell->findChild<QPushButton *>(QStringLiteral("primary")))
                    primary = b;
            }
            if (titled && primary && primary->isEnabled())
                return primary;
        }
    }
    return nullptr;
}

// Typed as keys, so the form hears it as the host's editing.
void type(QLineEdit *edit, const QString &text) {
    edit->clear();
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
    }
}

QString fileName(const QString &title) {
    QString name = title.toLower();
    for (QChar &c : name)
        if (!c.isLetterOrNumber())
            c = QLatin1Char('-');
    return name;
}

void screenshot(QWidget *window, const QString &name) {
    const QString folder = setting("HOSTVRN_DRIVER_SCREENSHOTS");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        window->window()->grab().save(folder + "/" + name + ".png");
}

void openTab(const QString &text) {
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *tabs = qobject_cast<QTabWidget *>(widget); tabs && tabs->isVisible())
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == text)
                    tabs->setCurrentIndex(i);
}

bool videoWindowShown() {
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle().startsWith(QStringLiteral("Host Video")))
            return true;
    return false;
}

// The texts of a window's visible labels, in order.
QString shownText(QWidget *window) {
    QStringList texts;
    for (QLabel *label : window->findChildren<QLabel *>())
        if (label->isVisible() && !label->text().isEmpty())
            texts.append(label->text().simplified());
    return texts.join(QStringLiteral(" | "));
}

// Pictures the button's window as the host sees it, then presses the button.
bool press(QPushButton *button, const QString &picture) {
    if (!button)
        return false;
    screenshot(button, picture);
    button->click();
    return true;
}

class Driver : public QObject {
public:
    Driver() {
        m_steps = {
            {"signed in",
             [] {
                 QLineEdit *login = field(QStringLiteral("Login Email"));
                 QLineEdit *password = field(QStringLiteral("Password"));
                 if (!login || !password)
                     return false;
                 type(login, setting("HOSTVRN_DRIVER_LOGIN"));
                 type(password, setting("HOSTVRN_DRIVER_PASSWORD"));
                 // The button waits for both fields.
                 QPushButton *signIn = button(QStringLiteral("Sign In"));
                 if (!signIn)
                     return false;
                 signIn->click();
                 return true;
             }},
            {"hosting",
             [] { return press(rowButton(setting("HOSTVRN_DRIVER_SHOW")), "installed-1-shows"); }},
            // A later button that is already there goes first: the earlier ones were
            // only needed to get to it.
            {"video",
             [pressed = 0]() mutable {
                 const QStringList buttons = setting("HOSTVRN_DRIVER_BUTTON").split('|');
                 for (int i = int(buttons.size()) - 1; i >= pressed; --i) {
                     if (press(button(buttons[i]), "installed-2-host-line" +
                                                       (i ? QString::number(i + 1) : QString()))) {
                         pressed = i + 1;
                         break;
                     }
                 }
                 return pressed >= buttons.size();
             }},
            // The windows a moment later, once their pages have painted; with a video
            // button, once the video window shows (a busy machine takes its time). What
            // each window says goes to the log, so that a failed run tells where it stood.
            {"windows pictured",
             [waited = 0, shown = 0]() mutable {
                 if (++waited == 1)
                     openTab(setting("HOSTVRN_DRIVER_TAB"));
                 const bool video = setting("HOSTVRN_DRIVER_BUTTON").contains("Video");
                 if (shown == 0 && (!video || videoWindowShown() || waited > 400))
                     shown = waited;
                 if (shown == 0 || waited < shown + 20)
                     return false;
                 for (QWidget *window : QApplication::topLevelWidgets())
                     if (window->isVisible() && !window->windowTitle().isEmpty()) {
                         screenshot(window, "installed-3-" + fileName(window->windowTitle()));
                         std::fprintf(stderr, "driver: window \"%s\" says: %s\n",
                                      qPrintable(window->windowTitle()),
                                      qPrintable(shownText(window)));
                     }
                 return true;
             }},
        };
        // The dump button, pressed again and again: this step never ends.
        if (const int every = setting("HOSTVRN_DRIVER_DUMP_EVERY").toInt(); every > 0) {
            m_steps.push_back(
                {"dumping", [every, waited = 0]() mutable {
                     if (++waited < every * 4)
                         return false;
                     waited = 0;
                     if (press(button(QStringLiteral("Dump (Ctrl+D)")), "installed-4-dump"))
                         std::fprintf(stderr, "driver: dump at %.3f\n", monotonicSeconds());
                     return false;
                 }});
        }
        connect(&m_timer, &QTimer::timeout, this, &Driver::next);
        m_timer.start(250);
    }

private:
    void next() {
        if (m_done >= m_steps.size()) {
            m_timer.stop();
            return;
        }
        if (!m_steps[m_done].second())
            return;
        std::fprintf(stderr, "driver: %s\n", m_steps[m_done].first);
        ++m_done;
    }

    std::vector<std::pair<const char *, std::function<bool()>>> m_steps;
    std::size_t m_done = 0;
    QTimer m_timer;
};

class DriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "InstalledAppDriver.json")
public:
    QObject *create(const QString &, const QString &) override {
        if (!qEnvironmentVariableIsSet("HOSTVRN_DRIVER_ENVIRONMENT"))
            return new Driver();
        // What the application runs with, as it runs: after its start took variables out.
        for (char **entry = environ; *entry; ++entry)
            std::fprintf(stderr, "driver: environment %s\n", *entry);
        return new QObject();
    }
};

} // namespace

#include "InstalledAppDriver.moc"
