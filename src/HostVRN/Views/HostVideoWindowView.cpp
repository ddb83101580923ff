#include "Views/HostVideoWindowView.h"

#include "Services/VideoPageMessages.h"
#include "Views/LiveSessionQuestion.h"
#include "Views/OnAir.h"
#include "Views/ViewStyle.h"
#include "Views/WindowBehaviour.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

HostVideoWindowView::HostVideoWindowView(HostVideoConnection &connection)
    : m_connection(connection) {
    setWindowTitle(QStringLiteral("Host Video - ") + connection.show().title);
    setMinimumSize(HostVideoConnection::minimumWindowSize);
    WindowBehaviour::addCloseKeys(this, false);
    WindowBehaviour::passQuitKey(this); // Ctrl+Q quits from here too, asking while live

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_bar = new QWidget(this);
    m_bar->setFixedHeight(HostVideoConnection::pickerBarHeight);
    auto *bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(8, 0, 8, 0);
    m_feedLabel = ViewStyle::label(tr("Camera Feed"), ViewStyle::Text::body, m_bar);
    bar->addWidget(m_feedLabel);
    auto *choices = new QButtonGroup(this);
    m_standard = new QToolButton(m_bar);
    m_standard->setText(QStringLiteral("4:3 (1024 × 768)"));
    m_wide = new QToolButton(m_bar);
    m_wide->setText(QStringLiteral("16:9 (1280 × 720)"));
    for (QToolButton *button : {m_standard, m_wide}) {
        button->setCheckable(true);
        OnAir::declare(button); // a switch on air restarts the feed
        choices->addButton(button);
        bar->addWidget(button);
    }
    connect(m_standard, &QToolButton::clicked, this, [this] { chooseFeed(false); });
    connect(m_wide, &QToolButton::clicked, this, [this] { chooseFeed(true); });
    m_cameraInput = ViewStyle::label({}, ViewStyle::Text::caption, m_bar);
    m_cameraInput->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ViewStyle::makeSecondary(m_cameraInput);
    bar->addSpacing(8);
    bar->addWidget(m_cameraInput);
    bar->addStretch();
    column->addWidget(m_bar);

    auto *area = new QWidget(this);
    auto *grid = new QGridLayout(area);
    grid->setContentsMargins(0, 0, 0, 0);
    m_view = connection.page().createView(area);
    if (m_view)
        grid->addWidget(m_view, 0, 0);
    // The cover hides the page until the video page itself has loaded: neither the
    // service's sign-in pages nor a refused page are ever shown or clickable.
    m_cover = new QWidget(area);
    m_cover->setAutoFillBackground(true);
    auto *cover = new QVBoxLayout(m_cover);
    m_loading = new QWidget(m_cover);
    auto *loading = new QVBoxLayout(m_loading);
    auto *spinner = new QProgressBar(m_loading);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    loading->addWidget(
        ViewStyle::label(tr("Opening video connection…"), ViewStyle::Text::body, m_loading), 0,
        Qt::AlignHCenter);
    cover->addStretch();
    cover->addWidget(m_loading);
    cover->addStretch();
    grid->addWidget(m_cover, 0, 0);
    m_banner = new QWidget(area);
    m_banner->setObjectName(QStringLiteral("errorBanner"));
    m_banner->setStyleSheet(
        QStringLiteral("#errorBanner { background: palette(window); border-radius: 8px; }"));
    auto *bannerLayout = new QVBoxLayout(m_banner);
    m_error = ViewStyle::errorLabel(m_banner);
    bannerLayout->addWidget(m_error);
    grid->addWidget(m_banner, 0, 0, Qt::AlignTop);
    grid->setContentsMargins(0, 0, 0, 0);
    column->addWidget(area, 1);

    connect(&connection, &HostVideoConnection::stateChanged, this, &HostVideoWindowView::refresh);
    refresh();
    // Opens at the size the feed will fit, centred on the window it was opened from, so
    // the fitting that follows has nothing left to move.
    resize(1000, 740);
    const QRect screenArea = availableScreenArea();
    if (!screenArea.isEmpty()) {
        const QRect fitted = HostVideoConnection::fittedFrame(
            VideoPageMessages::feedSize(connection.widescreen()), QRect(),
            frameChrome() + HostVideoConnection::pickerBarHeight, screenArea);
        resize(fitted.width(), fitted.height() - frameChrome());
    }
    WindowBehaviour::place(this);
    show();
}

HostVideoWindowView::~HostVideoWindowView() {
    delete m_view; // the view goes before its page
}

void HostVideoWindowView::refresh() {
    const bool loading = m_connection.loading();
    // While the connection opens the bar is there but shows nothing.
    m_bar->setEnabled(!loading);
    m_feedLabel->setVisible(!loading);
    m_standard->setVisible(!loading);
    m_wide->setVisible(!loading);
    m_standard->setChecked(!m_connection.widescreen());
    m_wide->setChecked(m_connection.widescreen());
    const auto resolution = m_connection.cameraResolution();
    m_cameraInput->setText(resolution ? QStringLiteral("Camera input ") + *resolution : QString());
    m_cameraInput->setVisible(resolution.has_value() && !loading);
    m_loading->setVisible(loading);
    m_cover->setVisible(!m_connection.pageShown());
    if (m_cover->isVisible())
        m_cover->raise();
    const auto error = m_connection.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    m_banner->setVisible(error.has_value());
    if (error)
        m_banner->raise();
}

void HostVideoWindowView::chooseFeed(bool widescreen) {
    if (widescreen == m_connection.widescreen() || !m_connection.connected()) {
        m_connection.selectFeedFormat(widescreen);
        refresh();
        return;
    }
    // On air the switch restarts the feed: the camera shows black and a countdown while the
    // delay fills again, so the host is told before it happens. The picker shows the feed in
    // force until then.
    refresh();
    if (m_feedQuestion)
        return;
    const QString size = widescreen ? m_wide->text() : m_standard->text();
    m_feedQuestion = LiveSessionQuestion::open(
        this, QStringLiteral("Switch the camera feed to %1?").arg(size),
        QStringLiteral("Switch Feed"),
        [this, widescreen] {
            m_connection.selectFeedFormat(widescreen);
            refresh();
        },
        QStringLiteral("The camera shows black and a countdown instead of the program until "
                       "the delay has filled again."));
}

void HostVideoWindowView::bringToFront() {
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void HostVideoWindowView::setFrame(const QRect &frame) {
    // On Wayland the compositor places windows: the size applies, the place may not.
    const QMargins decorations = WindowBehaviour::decorations(this);
    const QSize content(frame.width(), frame.height() - decorations.top() - decorations.bottom());
    // A shown window the window manager has not framed yet: Qt would put its content where
    // the frame should go, so the content goes where the frame will leave it.
    if (isVisible() && frameGeometry() == geometry() && !decorations.isNull()) {
        setGeometry(
            QRect(frame.topLeft() + QPoint(decorations.left(), decorations.top()), content));
        return;
    }
    move(frame.topLeft());
    resize(content);
}

// Until the window manager has framed the window, its decorations are those it will get.
QRect HostVideoWindowView::frame() const {
    const QMargins decorations =
        WindowBehaviour::decorations(const_cast<HostVideoWindowView *>(this));
    return QRect(pos(), size().grownBy(decorations));
}

int HostVideoWindowView::frameChrome() const {
    const QMargins decorations =
        WindowBehaviour::decorations(const_cast<HostVideoWindowView *>(this));
    return decorations.top() + decorations.bottom();
}

QRect HostVideoWindowView::availableScreenArea() const {
    auto *self = const_cast<HostVideoWindowView *>(this);
    QScreen *screen = WindowBehaviour::screenFor(self);
    if (!screen)
        return {};
    // The frame's borders take width too: what is left is for the content.
    const QMargins decorations = WindowBehaviour::decorations(self);
    return screen->availableGeometry().adjusted(0, 0, -(decorations.left() + decorations.right()),
                                                0);
}

void HostVideoWindowView::close() {
    m_closing = true;
    QWidget::close();
}

void HostVideoWindowView::closeEvent(QCloseEvent *event) {
    // Closing ends the call: while it is live the host is asked first, as Quit asks, and
    // the window stays meanwhile. Once the application ends nothing asks again.
    if (!m_closing && !m_endConfirmed && m_connection.connected() &&
        !LiveSessionQuestion::applicationEnding()) {
        event->ignore();
        if (!m_question)
            m_question = LiveSessionQuestion::open(
                this, QStringLiteral("End the live session and close this window?"),
                QStringLiteral("Close Window"), [this] {
                    m_endConfirmed = true;
                    QWidget::close();
                });
        return;
    }
    event->accept();
    if (!m_closing) {
        m_closing = true;
        m_connection.windowClosedByUser();
    }
}

// Qt cannot change a drag as it happens: the size settles to the locked aspect after it.
void HostVideoWindowView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (m_adjusting)
        return;
    const QSize proposed(width(), height() + frameChrome());
    const QSize locked = m_connection.windowWillResize(proposed);
    if (locked == proposed)
        return;
    m_adjusting = true;
    resize(locked.width(), locked.height() - frameChrome());
    m_adjusting = false;
}
