#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

// The application's single windows, opened by identifier: at most one of each, brought
// forward when opened again, rebuilt after it was closed (and then placed afresh over the
// active window).
class WindowRegistry : public QObject {
    Q_OBJECT
public:
    struct Declaration {
        QString title;
        QSize defaultSize;
        int inset = 0;               // margin around the content on every side
        bool closesOnEscape = false; // Ctrl+W closes every one
        std::function<QWidget *()> makeContent;
    };

    using QObject::QObject;
    ~WindowRegistry() override;

    void declare(const QString &identifier, Declaration declaration);
    bool isDeclared(const QString &identifier) const { return m_declared.contains(identifier); }
    QStringList identifiers() const { return m_declared.keys(); }
    // Shows the window, creating it first when it is not open; null for an unknown one.
    QWidget *open(const QString &identifier);
    // The open window, if any.
    QWidget *window(const QString &identifier) const;
    // Deletes every open window at once.
    void deleteAll();

private:
    QMap<QString, Declaration> m_declared;
    QMap<QString, QPointer<QWidget>> m_open;
};
