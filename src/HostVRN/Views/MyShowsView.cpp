/*
 * Lists the host's shows in a three-column table (name, status cell, action cell) and rebuilds it
 * whole from Inputs on each setInputs. The status and action cells are widgets. The per-row
 * lookups find their labels and buttons again by object name, and tick, the tab order, arrow-key
 * navigation and the test accessors all rely on those names. A 250 ms timer refreshes the time in
 * session, and runs only while some live row has a start time. The empty-state panel shares the
 * table's grid cell and shows only when there are no shows.
 */
#include "MyShowsView.h"

#include "Icons.h"
#include "OnAir.h"
#include "ViewStyle.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Labels used in every button text and in the end spinner's accessible name: "Host Meeting",
// "Screen Show", "End Show".
QString kind(const HostShow &show) {
    return show.isMeeting() ? QStringLiteral("Meeting") : QStringLiteral("Show");
}

QColor liveColour() {
    return QColor(0x1f, 0x8a, 0x3b);
}

} // namespace

MyShowsView::MyShowsView(QWidget *parent, WallClock clock)
    : QWidget(parent), m_clock(std::move(clock)) {
    // A default clock that reads the system time in seconds, so callers that pass none still get
    // ticking times.
    if (!m_clock)
        m_clock = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);

    auto *header = new QVBoxLayout();
    header->setSpacing(6);
    // Starts from an empty list, which gives "My Shows"; rebuild replaces the text once inputs
    // arrive.
    m_heading = ViewStyle::label(heading({}), ViewStyle::Text::largeTitle, this);
    header->addWidget(m_heading);
    auto *settingsRow = new QHBoxLayout();
    settingsRow->setSpacing(6);
    QLabel *settings = ViewStyle::label(
        QStringLiteral("Configure your show or meeting settings on the Varnow website."),
        ViewStyle::Text::callout, this);
    ViewStyle::makeSecondary(settings);
    settingsRow->addWidget(settings, 0, Qt::AlignBaseline);
    m_websiteLink = ViewStyle::link(QStringLiteral("Open My Shows"), QString(), this);
    ViewStyle::setStyle(m_websiteLink, ViewStyle::Text::callout);
    settingsRow->addWidget(m_websiteLink, 0, Qt::AlignBaseline);
    settingsRow->addStretch(1);
    header->addLayout(settingsRow);
    column->addLayout(header);

    auto *tableArea = new QWidget(this);
    auto *overlay = new QGridLayout(tableArea);
    overlay->setContentsMargins(0, 0, 0, 0);
    // Three columns: the name as an item, then the status and the actions as cell widgets built in
    // rebuild.
    m_table = new QTableWidget(0, 3, tableArea);
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Status"), QStringLiteral("Action")});
    m_table->verticalHeader()->setVisible(false);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setFocusPolicy(Qt::NoFocus);
    // Tab goes from button to button and out of the table; the arrows move between rows.
    m_table->setTabKeyNavigation(false);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    // Status and actions have fixed widths and the name takes the rest. The minimum section size
    // stops either fixed column from being narrowed below 152 pixels.
    m_table->setColumnWidth(1, 160);
    m_table->setColumnWidth(2, 400);
    m_table->horizontalHeader()->setMinimumSectionSize(152);
    m_table->verticalHeader()->setDefaultSectionSize(44);
    overlay->addWidget(m_table, 0, 0);

    m_empty = new QWidget(tableArea);
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setSpacing(6);
    auto *emptyIcon = new QLabel(m_empty);
    emptyIcon->setPixmap(Icons::phone().pixmap(40, 40));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyIcon);
    QLabel *emptyTitle = ViewStyle::label(QStringLiteral("No shows or meetings found"),
                                          ViewStyle::Text::title2, m_empty);
    ViewStyle::setStyle(emptyTitle, ViewStyle::Text::title2, true);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle);
    QLabel *emptyText = ViewStyle::label(QStringLiteral("Refresh to check this account again."),
                                         ViewStyle::Text::body, m_empty);
    ViewStyle::makeSecondary(emptyText);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyText);
    // Placed in the same grid cell as the table, so it shows centred over the empty table rather
    // than beside it.
    overlay->addWidget(m_empty, 0, 0, Qt::AlignCenter);
    column->addWidget(tableArea, 1);

    m_message = ViewStyle::errorLabel(this);
    column->addWidget(m_message);

    // Not started here: rebuild starts it only when some row has a time to show.
    m_ticker = new QTimer(this);
    m_ticker->setInterval(250);
    connect(m_ticker, &QTimer::timeout, this, &MyShowsView::tick);
    rebuild();
}

// Counts meetings: none gives "My Shows", all gives "My Meetings", a mix gives both. An empty list
// has zero meetings and so gives "My Shows".
QString MyShowsView::heading(const QList<HostShow> &shows) {
    const auto meetings = std::count_if(shows.begin(), shows.end(),
                                        [](const HostShow &show) { return show.isMeeting(); });
    if (meetings == 0)
        return QStringLiteral("My Shows");
    if (meetings == shows.size())
        return QStringLiteral("My Meetings");
    return QStringLiteral("My Shows & Meetings");
}

QString MyShowsView::timeInSession(double elapsedSeconds, const QLocale &locale) {
    // Negative or zero elapsed time shows as 0:00. Fractions are dropped, so 65.7 s becomes 65 s.
    const qint64 elapsed = elapsedSeconds > 0 ? qint64(std::floor(elapsedSeconds)) : 0;
    // Up to 119 s the time shows as m:ss, for example 65 → "1:05" and 119 → "1:59". From 120 s it
    // shows whole hours and minutes: 120 → "2m", 3720 → 62 minutes → "1h 2m", 3630 → 60 minutes →
    // "1h". Seconds are dropped.
    if (elapsed > 119) {
        const qint64 minutes = elapsed / 60;
        QStringList parts;
        if (minutes / 60 > 0)
            parts.append(locale.toString(minutes / 60) + QLatin1Char('h'));
        if (minutes % 60 > 0)
            parts.append(locale.toString(minutes % 60) + QLatin1Char('m'));
        return parts.join(QLatin1Char(' '));
    }
    return locale.toString(elapsed / 60) + QLatin1Char(':') +
           QStringLiteral("%1").arg(elapsed % 60, 2, 10, QLatin1Char('0'));
}

void MyShowsView::setInputs(Inputs inputs) {
    m_inputs = std::move(inputs);
    rebuild();
}

void MyShowsView::rebuild() {
    m_heading->setText(heading(m_inputs.shows));
    m_websiteLink->setText(QStringLiteral("<a href=\"%1\">Open My Shows</a>")
                               .arg(m_inputs.websiteURL.toHtmlEscaped()));
    m_websiteLink->setToolTip(ViewStyle::plainToolTip(m_inputs.websiteURL));
    // clearContents deletes the old items and cell widgets, so every row, button and connection is
    // created afresh on each rebuild.
    m_table->clearContents();
    m_table->setRowCount(int(m_inputs.shows.size()));
    bool anyTime = false;
    for (int row = 0; row < m_inputs.shows.size(); ++row) {
        const HostShow &show = m_inputs.shows[row];
        auto *name = new QTableWidgetItem(show.title);
        name->setToolTip(ViewStyle::plainToolTip(show.title));
        m_table->setItem(row, 0, name);
        m_table->setCellWidget(row, 1, statusCell(show));
        m_table->setCellWidget(row, 2, actionCell(show));
        // Only a live show with a positive start time shows a time, the same test statusCell and
        // tick use.
        anyTime = anyTime || (show.isLive() && show.sessionStartedAt.value_or(0) > 0);
    }
    m_empty->setVisible(m_inputs.shows.isEmpty());
    // Must follow the loop, because the tab order links buttons that only now exist.
    orderRowButtons();
    m_message->setText(m_inputs.message.value_or(QString()));
    m_message->setVisible(m_inputs.message.has_value());
    // Runs once before the timer starts, so the times show immediately rather than after the first
    // 250 ms.
    tick();
    if (anyTime)
        m_ticker->start();
    else
        m_ticker->stop();
}

QWidget *MyShowsView::statusCell(const HostShow &show) {
    // Made without a parent; setCellWidget gives the table ownership.
    auto *cell = new QWidget();
    auto *row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(6);
    QLabel *status =
        ViewStyle::label(show.isLive() ? QStringLiteral("In Session") : QStringLiteral("Stopped"),
                         ViewStyle::Text::body, cell);
    // This name and "time" below are how tick, statusText and timeText find the labels again.
    status->setObjectName(QStringLiteral("status"));
    auto *time = new QLabel(cell);
    time->setObjectName(QStringLiteral("time"));
    time->setAccessibleName(QStringLiteral("Time in session"));
    // Hidden for a stopped show or one without a start time. timeText then returns empty and tick
    // skips it.
    time->setVisible(show.isLive() && show.sessionStartedAt.value_or(0) > 0);
    for (QLabel *label : {status, time}) {
        if (show.isLive())
            ViewStyle::setTextColour(label, liveColour());
        else
            ViewStyle::makeSecondary(label);
    }
    row->addWidget(status);
    row->addWidget(time);
    row->addStretch(1);
    return cell;
}

QWidget *MyShowsView::actionCell(const HostShow &show) {
    const bool live = show.isLive();
    const bool connectedHere = m_inputs.connectedShowID == show.id;
    const bool ending = m_inputs.endingShowID == show.id;

    auto *cell = new QWidget();
    auto *row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(10);
    // Every row waits while any show is being ended.
    cell->setEnabled(!m_inputs.endingShowID.has_value());

    auto *primary = new QPushButton(live && connectedHere ? QStringLiteral("Call Console")
                                                          : QStringLiteral("Host ") + kind(show),
                                    cell);
    primary->setObjectName(QStringLiteral("primary"));
    ViewStyle::makeProminent(primary);
    // canStart must be known true to start a show that is not live, while a live show can always
    // be joined. Screeners never get the host button.
    const bool hostable = show.role != QLatin1String("screener") && (live || show.canStart == true);
    primary->setEnabled(hostable && m_inputs.openShow);
    // The show is captured by value, so the click passes the show as it was at this rebuild even
    // after m_inputs changes.
    connect(primary, &QPushButton::clicked, this, [this, show] {
        if (m_inputs.openShow)
            m_inputs.openShow(show);
    });
    row->addWidget(primary);

    auto *screen = new QPushButton(QStringLiteral("Screen ") + kind(show), cell);
    screen->setObjectName(QStringLiteral("screen"));
    ViewStyle::makeProminent(screen);
    // Unlike canStart, an unknown canScreen counts as allowed; only an explicit false disables the
    // button.
    screen->setEnabled(show.canScreen != false && m_inputs.screenShow);
    connect(screen, &QPushButton::clicked, this, [this, show] {
        if (m_inputs.screenShow)
            m_inputs.screenShow(show);
    });
    row->addWidget(screen);

    // The show on air is ended only in the window that holds it.
    const bool onAir = connectedHere || m_inputs.onAirShowID == show.id;
    // An end button appears only for a live show that is not on air here or in another window, and
    // only if the host could start it.
    if (live && !onAir && show.canStart == true) {
        auto *end = new QPushButton(cell);
        end->setObjectName(QStringLiteral("end"));
        OnAir::declare(end);
        end->setStyleSheet(QStringLiteral("QPushButton:enabled { color: #d70015; }"));
        if (ending) {
            // A layout inside the button holds a busy bar and the "Ending…" text. The minimum
            // width below keeps the button wide enough for both.
            auto *label = new QHBoxLayout(end);
            label->setContentsMargins(8, 0, 8, 0);
            label->setSpacing(6);
            auto *spinner = new QProgressBar(end);
            // A range of 0 to 0 makes the progress bar an indeterminate busy indicator.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedSize(28, 8);
            spinner->setAccessibleName(QStringLiteral("Ending ") + kind(show).toLower());
            label->addWidget(spinner);
            auto *text = new QLabel(QStringLiteral("Ending…"), end);
            label->addWidget(text);
            end->setMinimumWidth(label->sizeHint().width());
            end->setAccessibleName(QStringLiteral("Ending…"));
        } else {
            end->setText(QStringLiteral("End ") + kind(show));
        }
        end->setEnabled(bool(m_inputs.endShow));
        connect(end, &QPushButton::clicked, this, [this, show] {
            if (m_inputs.endShow)
                m_inputs.endShow(show);
        });
        row->addWidget(end);
    }
    row->addStretch(1);
    // Each button reports its key presses to eventFilter, which handles Up and Down.
    for (QPushButton *button : cell->findChildren<QPushButton *>())
        button->installEventFilter(this);
    return cell;
}

// Missing buttons are skipped, so an index here is a position among the buttons present in the
// row, not a fixed column.
QList<QPushButton *> MyShowsView::rowButtons(int row) const {
    QList<QPushButton *> buttons;
    for (QPushButton *button : {primaryButton(row), screenButton(row), endButton(row)})
        if (button)
            buttons.append(button);
    return buttons;
}

void MyShowsView::orderRowButtons() {
    // Rows in their order, each row's buttons left to right, after the header's link.
    QWidget *previous = m_websiteLink;
    for (int row = 0; row < m_table->rowCount(); ++row)
        for (QPushButton *button : rowButtons(row)) {
            QWidget::setTabOrder(previous, button);
            previous = button;
        }
}

// Up or Down on a row button moves the focus to another row. Every other event passes through
// unchanged.
bool MyShowsView::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    if (key != Qt::Key_Up && key != Qt::Key_Down)
        return QWidget::eventFilter(watched, event);
    // The same button of the next row that has one to take the focus, else its nearest.
    const int step = key == Qt::Key_Down ? 1 : -1;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        // Finds the row holding the watched button, and that button's position within the row.
        const int column = int(rowButtons(row).indexOf(watched));
        if (column < 0)
            continue;
        for (int next = row + step; next >= 0 && next < m_table->rowCount(); next += step) {
            const QList<QPushButton *> buttons = rowButtons(next);
            // Tries the same position first, then positions one and two away, preferring the left
            // side. For example, Down from an end button at position 2, into a row with only two
            // buttons, tries position 2 (out of range), then 1, and lands on that row's screen
            // button. Disabled buttons are skipped, and rows with none enabled are passed over.
            for (int distance = 0; distance < 3; ++distance)
                for (const int at : {column - distance, column + distance})
                    if (at >= 0 && at < buttons.size() && buttons[at]->isEnabled()) {
                        // Scrolls to the action column of the target row so the newly focused
                        // button is visible.
                        m_table->scrollTo(m_table->model()->index(next, 2));
                        buttons[at]->setFocus(Qt::TabFocusReason);
                        return true;
                    }
        }
        // Consumes the arrow key even when no row beyond has an enabled button, so the focus does
        // not drift elsewhere.
        return true; // no row beyond: the focus stays
    }
    return QWidget::eventFilter(watched, event);
}

void MyShowsView::tick() {
    // Reads the clock once, so every row in this tick is measured from the same moment.
    const double now = m_clock();
    for (int row = 0; row < m_inputs.shows.size(); ++row) {
        const HostShow &show = m_inputs.shows[row];
        QWidget *cell = m_table->cellWidget(row, 1);
        auto *time = cell ? cell->findChild<QLabel *>(QStringLiteral("time")) : nullptr;
        // Skips rows whose time label is missing or hidden for lack of a start time, matching the
        // test in rebuild.
        if (!time || !show.isLive() || show.sessionStartedAt.value_or(0) <= 0)
            continue;
        const QString text = timeInSession(now - *show.sessionStartedAt);
        // Sets the text only when it has changed. With four ticks a second, the text usually
        // changes once in four.
        if (time->text() != text)
            time->setText(text);
    }
}

// Each of these lookups returns null when the row has no action cell or the cell has no button of
// that name.
QPushButton *MyShowsView::primaryButton(int row) const {
    QWidget *cell = m_table->cellWidget(row, 2);
    return cell ? cell->findChild<QPushButton *>(QStringLiteral("primary")) : nullptr;
}

QPushButton *MyShowsView::screenButton(int row) const {
    QWidget *cell = m_table->cellWidget(row, 2);
    return cell ? cell->findChild<QPushButton *>(QStringLiteral("screen")) : nullptr;
}

QPushButton *MyShowsView::endButton(int row) const {
    QWidget *cell = m_table->cellWidget(row, 2);
    return cell ? cell->findChild<QPushButton *>(QStringLiteral("end")) : nullptr;
}

QString MyShowsView::statusText(int row) const {
    QWidget *cell = m_table->cellWidget(row, 1);
    auto *status = cell ? cell->findChild<QLabel *>(QStringLiteral("status")) : nullptr;
    return status ? status->text() : QString();
}

QString MyShowsView::timeText(int row) const {
    QWidget *cell = m_table->cellWidget(row, 1);
    auto *time = cell ? cell->findChild<QLabel *>(QStringLiteral("time")) : nullptr;
    // Returns empty for a hidden time label, whatever text it last held.
    return time && !time->isHidden() ? time->text() : QString();
}
