#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QPushButton;
class QToolButton;

// The About window's content: icon, name, version, the acknowledgments of the speech
// recognition components and the licence texts in collapsible groups.
class AboutView : public QWidget {
    Q_OBJECT
public:
    struct Notice {
        QString title;
        QString resource; // file name without ".txt"
    };
    static inline const QString licenseFolder = QStringLiteral(":/HostVRN/licenses");

    explicit AboutView(QWidget *parent = nullptr);

    // "Version <short version> (<build number>)".
    static QString versionLine();
    // The licence file's UTF-8 text, or the unavailable line when it is missing, unreadable
    // or not UTF-8. Read on every call.
    static QString licenseText(const QString &resource, const QString &folder = licenseFolder);
    // The notices shown, in order.
    static QList<Notice> notices();

    QList<QToolButton *> noticeToggles() const { return m_toggles; }
    // Closes the window that shows the view.
    QPushButton *closeButton() const { return m_close; }

private:
    QWidget *notice(const Notice &entry);

    QList<QToolButton *> m_toggles;
    QPushButton *m_close = nullptr;
};
