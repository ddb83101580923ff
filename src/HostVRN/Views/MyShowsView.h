#pragma once

#include "Services/HostShow.h"

#include <QList>
#include <QLocale>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

// The signed-in host's shows and meetings with their state, the time a live session has
// run and the actions that start the show flow. Holds no state of its own: the main
// window rebuilds it from its inputs. An action that is not given leaves its buttons
// disabled.
class MyShowsView : public QWidget {
    Q_OBJECT
public:
    using ShowAction = std::function<void(const HostShow &)>;
    struct Inputs {
        QList<HostShow> shows;
        QString websiteURL;
        std::optional<QString> message;
        std::optional<qint64> connectedShowID;
        // The show connected in any window of the application: none offers to end it.
        std::optional<qint64> onAirShowID;
        ShowAction screenShow;
        ShowAction openShow;
        std::optional<qint64> endingShowID;
        ShowAction endShow;
    };
    // Seconds since 1970 UTC now; tests pass their own.
    using WallClock = std::function<double()>;

    explicit MyShowsView(QWidget *parent = nullptr, WallClock clock = {});

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return m_inputs; }

    // "My Shows", "My Meetings" or "My Shows & Meetings".
    static QString heading(const QList<HostShow> &shows);
    // The time in session for elapsed seconds: m:ss up to 119 s, then hours and minutes.
    static QString timeInSession(double elapsedSeconds, const QLocale &locale = QLocale());

    // Per-row access for tests: the row of a show id, its buttons and status texts.
    QPushButton *primaryButton(int row) const;
    QPushButton *screenButton(int row) const;
    QPushButton *endButton(int row) const; // null when the row has none
    QString statusText(int row) const;
    QString timeText(int row) const; // empty when the row shows no time
    QWidget *emptyState() const { return m_empty; }
    QLabel *headingLabel() const { return m_heading; }
    QLabel *messageLabel() const { return m_message; }
    QTableWidget *table() const { return m_table; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QList<QPushButton *> rowButtons(int row) const;
    void orderRowButtons();
    void rebuild();
    void tick();
    QWidget *statusCell(const HostShow &show);
    QWidget *actionCell(const HostShow &show);

    Inputs m_inputs;
    WallClock m_clock;
    QLabel *m_heading = nullptr;
    QLabel *m_websiteLink = nullptr;
    QTableWidget *m_table = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_message = nullptr;
    QTimer *m_ticker = nullptr;
};
