/*
 * Shows and edits a host line session's audio setup: a status header, device pickers with level
 * meters and volume, the computer audio sent to callers, an error line, and test buttons that
 * depend on the phase. Nearly every session and preference signal leads to refresh, which sets
 * every control again from the session's state. Handlers therefore send a command and call refresh
 * rather than changing controls themselves. While the page lists no devices, a background
 * detection of the system's own devices fills the pickers instead, and a choice there is stored by
 * name. In screening mode the header, the microphone level, the sent-audio group and the test
 * buttons are hidden.
 */
#include "NativeHostAudioControls.h"

#include "AudioLevelView.h"
#include "Icons.h"
#include "Models/AudioSetupPreferences.h"
#include "OnAir.h"
#include "Platform/Audio/AudioSystem.h"
#include "Services/HostLineSession.h"
#include "SessionCommands.h"
#include "ViewStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {

constexpr int iconSize = 28;
// The slider runs 0 to 1000 for a volume of 0 to 1, so a volume of 0.25 sits at position 250.
constexpr int sliderSteps = 1000;
constexpr int appListHeight = 105;
const QColor micTint(52, 199, 89);
const QColor hostTint(0, 122, 255);

bool is(const QString &phase, std::initializer_list<const char *> phases) {
    for (const char *p : phases) {
        if (phase == QLatin1String(p))
            return true;
    }
    return false;
}

QLabel *note(const QString &text, ViewStyle::Text style, QWidget *parent) {
    QLabel *label = ViewStyle::label(text, style, parent);
    ViewStyle::makeSecondary(label);
    label->setWordWrap(true);
    return label;
}

// The page's list as a host reads it: the browser's default entry is the system default,
// and an entry the browser does not name is left out rather than shown as a blank row.
QList<HostAudioDevice> readableDevices(const QList<HostAudioDevice> &devices) {
    QList<HostAudioDevice> out;
    // Each device is a copy, so renaming the default entry leaves the session's list alone. An
    // entry whose name is empty or equal to its id is dropped, for example {"abc", "abc"}.
    for (HostAudioDevice device : devices) {
        if (device.id == QLatin1String("default"))
            device.name = QStringLiteral("System default");
        else if (device.id.isEmpty() || device.name.trimmed().isEmpty() ||
                 device.name == device.id)
            continue;
        out.append(device);
    }
    return out;
}

} // namespace

NativeHostAudioControls::NativeHostAudioControls(std::shared_ptr<HostLineSession> session,
                                                 bool screening, QWidget *parent)
    : QWidget(parent), m_session(std::move(session)), m_screening(screening) {
    // Only used for the visibility that is known at construction; refresh keeps everything else
    // current.
    HostLineSession &s = *m_session;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);

    // 1. Status header.
    m_header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    m_icon = new QLabel(m_header);
    m_icon->setFixedSize(iconSize, iconSize);
    headerRow->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_status = ViewStyle::label(QString(), ViewStyle::Text::headline, m_header);
    m_detail = note(QString(), ViewStyle::Text::callout, m_header);
    texts->addWidget(m_status);
    texts->addWidget(m_detail);
    headerRow->addLayout(texts, 1);
    m_spinner = new QProgressBar(m_header);
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(48, 8);
    headerRow->addWidget(m_spinner, 0, Qt::AlignVCenter);
    column->addWidget(m_header);
    // The header, the sent-audio group and the bottom row are fixed by the screening flag once,
    // here; refresh never shows them again.
    m_header->setVisible(!m_screening);

    // 2. Devices box.
    auto *box = new QFrame(this);
    box->setObjectName(QStringLiteral("hostAudioDevices"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral(
        "#hostAudioDevices { background: rgba(128, 128, 128, 0.10); border-radius: 8px; }"));
    m_devices = new QFormLayout(box);
    m_devices->setContentsMargins(12, 12, 12, 12);
    m_devices->setVerticalSpacing(14);
    m_devices->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_devices->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);

    m_microphone = new QComboBox(box);
    m_microphone->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_microphone->setMinimumWidth(240);
    OnAir::declare(m_microphone); // the host's voice on air
    // activated fires only for a user's choice, not for the index changes that refresh makes, so
    // nothing here loops back.
    connect(m_microphone, &QComboBox::activated, this, [this](int index) {
        const QString id = m_microphone->itemData(index).toString();
        // A device of the system's list is kept by name: the page takes it once it lists it.
        if (m_systemMicrophonesShown) {
            // The system list's default entry has an empty id. Choosing it stores an empty name,
            // which clears the saved choice.
            m_session->preferences().setInputName(id.isEmpty() ? QString()
                                                               : m_microphone->itemText(index));
            refresh();
            return;
        }
        SessionCommands::perform(m_session, QStringLiteral("input"), id);
        refresh(); // the picker shows the stored device until the page reports the new one
    });
    m_devices->addRow(QStringLiteral("Microphone"), m_microphone);

    m_refreshDevices = new QPushButton(QStringLiteral("Refresh Audio Devices"), box);
    // Not an auto-default button, so Enter in the window does not trigger a device scan.
    m_refreshDevices->setAutoDefault(false);
    m_refreshDevices->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_refreshDevices, &QPushButton::clicked, this, [this] {
        detectSystemDevices();
        SessionCommands::perform(m_session, QStringLiteral("discover"));
    });
    m_devices->addRow(m_refreshDevices);
    // Only a local test session offers a rescan of the devices.
    m_devices->setRowVisible(m_refreshDevices, s.isLocal());

    m_microphoneLevel = new AudioLevelView(QStringLiteral("Microphone level"), 0, micTint, box);
    m_devices->addRow(m_microphoneLevel);
    m_devices->setRowVisible(m_microphoneLevel, !m_screening);

    m_speaker = new QComboBox(box);
    m_speaker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_speaker->setMinimumWidth(240);
    OnAir::declare(m_speaker); // where the host hears the callers
    connect(m_speaker, &QComboBox::activated, this, [this](int index) {
        const QString id = m_speaker->itemData(index).toString();
        if (m_systemSpeakersShown) {
            m_session->preferences().setOutputName(id.isEmpty() ? QString()
                                                             : m_speaker->itemText(index));
            refresh();
            return;
        }
        SessionCommands::perform(m_session, QStringLiteral("output"), id);
        refresh();
    });
    m_devices->addRow(QStringLiteral("Speaker / Headphones"), m_speaker);
    // Shown in place of the speaker picker whenever refresh finds no picker to offer.
    m_systemDefault =
        ViewStyle::label(QStringLiteral("System default"), ViewStyle::Text::body, box);
    m_devices->addRow(QStringLiteral("Speaker / Headphones"), m_systemDefault);

    m_hostLevel = new AudioLevelView(QStringLiteral("Host audio level"), 0, hostTint, box);
    m_devices->addRow(m_hostLevel);
    m_devices->setRowVisible(m_hostLevel, !s.isLocal());

    m_volumeRow = new QWidget(box);
    auto *volumeLayout = new QHBoxLayout(m_volumeRow);
    volumeLayout->setContentsMargins(0, 0, 0, 0);
    m_volume = new QSlider(Qt::Horizontal, m_volumeRow);
    m_volume->setRange(0, sliderSteps);
    m_volume->setFixedWidth(210);
    m_volume->setAccessibleName(QStringLiteral("Output volume"));
    OnAir::declare(m_volume);
    m_volumeText = ViewStyle::label(QString(), ViewStyle::Text::body, m_volumeRow);
    m_volumeText->setFixedWidth(40);
    m_volumeText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    volumeLayout->addWidget(m_volume);
    volumeLayout->addWidget(m_volumeText);
    // While the handle is held, session volume updates are ignored (see volumeChanged below). This
    // keeps them from pulling the slider back under the pointer.
    connect(m_volume, &QSlider::sliderPressed, this, [this] { m_editingVolume = true; });
    // On release the final value is sent once more, as the volume as edited.
    connect(m_volume, &QSlider::sliderReleased, this, [this] {
        m_editingVolume = false;
        m_session->setOutputVolume(m_outputVolume);
    });
    connect(m_volume, &QSlider::valueChanged, this, &NativeHostAudioControls::volumeMoved);
    m_devices->addRow(QStringLiteral("Output volume"), m_volumeRow);
    column->addWidget(box);

    // 3. Audio Sent to Callers.
    m_sent = new QGroupBox(QStringLiteral("Audio Sent to Callers"), this);
    auto *sent = new QVBoxLayout(m_sent);
    auto *modeRow = new QHBoxLayout;
    modeRow->setSpacing(0);
    modeRow->addWidget(ViewStyle::label(QStringLiteral("Send selected microphone input + "),
                                        ViewStyle::Text::body, m_sent));
    m_mode = new QComboBox(m_sent);
    for (SystemAudioMode mode : allSystemAudioModes())
        m_mode->addItem(rawValue(mode), int(mode));
    OnAir::declare(m_mode); // the computer audio the callers and the air hear
    connect(m_mode, &QComboBox::activated, this, [this](int index) {
        const auto mode = SystemAudioMode(m_mode->itemData(index).toInt());
        SessionCommands::setSystemAudio(m_session, mode, m_session->preferences().selectedApps());
        refresh();
    });
    modeRow->addWidget(m_mode);
    modeRow->addStretch(1);
    sent->addLayout(modeRow);
    m_findApps = new QPushButton(QStringLiteral("Find Running Applications"), m_sent);
    m_findApps->setAutoDefault(false);
    connect(m_findApps, &QPushButton::clicked, this,
            [this] { SessionCommands::loadAudioApps(m_session); });
    sent->addWidget(m_findApps, 0, Qt::AlignLeft);
    m_appList = new QScrollArea(m_sent);
    m_appList->setWidgetResizable(true);
    m_appList->setMaximumHeight(appListHeight);
    m_appList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_appList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ViewStyle::plainScrollBars(m_appList);
    auto *apps = new QWidget;
    m_appLayout = new QVBoxLayout(apps);
    m_appLayout->setContentsMargins(6, 4, 6, 4);
    m_appLayout->addStretch(1);
    m_appList->setWidget(apps);
    sent->addWidget(m_appList);
    m_liveNote = note(QStringLiteral("Changes apply immediately. Your microphone stays connected."),
                      ViewStyle::Text::caption, m_sent);
    sent->addWidget(m_liveNote);
    m_selectNote = note(QStringLiteral("Select applications to add their audio. Only your "
                                       "microphone is sent until then."),
                        ViewStyle::Text::caption, m_sent);
    sent->addWidget(m_selectNote);
    column->addWidget(m_sent);
    m_sent->setVisible(!m_screening);

    // 4. Error line.
    m_errorLine = new QWidget(this);
    auto *errorRow = new QHBoxLayout(m_errorLine);
    errorRow->setContentsMargins(0, 0, 0, 0);
    auto *warning = new QLabel(m_errorLine);
    warning->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    errorRow->addWidget(warning, 0, Qt::AlignTop);
    m_error = ViewStyle::errorLabel(m_errorLine);
    ViewStyle::setStyle(m_error, ViewStyle::Text::callout);
    m_error->setVisible(true);
    errorRow->addWidget(m_error, 1);
    column->addWidget(m_errorLine);

    // 5. Bottom row.
    m_bottom = new QWidget(this);
    auto *bottom = new QHBoxLayout(m_bottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    m_stopAndPlayback = new QPushButton(QStringLiteral("Stop and Playback"), m_bottom);
    ViewStyle::makeProminent(m_stopAndPlayback);
    m_restartTest = new QPushButton(QStringLiteral("Restart Audio Test"), m_bottom);
    m_startTest = new QPushButton(QStringLiteral("Start Audio Test"), m_bottom);
    m_testSpeakers = new QPushButton(QStringLiteral("Test Speakers"), m_bottom);
    m_setUpAudio = new QPushButton(QStringLiteral("Set Up Audio"), m_bottom);
    // Start Audio Test and Set Up Audio both send "prepare"; only Start Audio Test asks for the
    // microphone sample to be played.
    const struct {
        QPushButton *button;
        const char *action;
        bool playMicSample;
    } buttons[] = {{m_stopAndPlayback, "stopAndPlayback", false},
                   {m_restartTest, "testMicrophone", false},
                   {m_startTest, "prepare", true},
                   {m_testSpeakers, "testSpeaker", false},
                   {m_setUpAudio, "prepare", false}};
    for (const auto &b : buttons) {
        b.button->setAutoDefault(false);
        bottom->addWidget(b.button);
        const QString action = QString::fromLatin1(b.action);
        const bool sample = b.playMicSample;
        // The action and flag are captured as copies, since the buttons table is gone once the
        // constructor returns.
        connect(b.button, &QPushButton::clicked, this, [this, action, sample] {
            SessionCommands::perform(m_session, action, QString(), sample);
        });
    }
    bottom->addStretch(1);
    column->addWidget(m_bottom);
    m_bottom->setVisible(!m_screening);

    // Every signal here leads to a full refresh. Volume is handled apart, so that a drag is not
    // overwritten.
    for (auto signal :
         {&HostLineSession::phaseChanged, &HostLineSession::statusChanged,
          &HostLineSession::isPerformingCommandChanged, &HostLineSession::mutedChanged,
          &HostLineSession::inputsChanged, &HostLineSession::outputsChanged,
          &HostLineSession::selectedInputIDChanged, &HostLineSession::selectedOutputIDChanged,
          &HostLineSession::outputSupportedChanged, &HostLineSession::inputLevelChanged,
          &HostLineSession::outputLevelChanged, &HostLineSession::errorChanged,
          &HostLineSession::audioAppsChanged})
        connect(m_session.get(), signal, this, &NativeHostAudioControls::refresh);
    connect(m_session.get(), &HostLineSession::volumeChanged, this, [this] {
        if (!m_editingVolume)
            syncVolume();
    });
    AudioSetupPreferences &preferences = m_session->preferences();
    connect(&preferences, &AudioSetupPreferences::systemModeChanged, this,
            &NativeHostAudioControls::refresh);
    connect(&preferences, &AudioSetupPreferences::selectedAppsChanged, this,
            &NativeHostAudioControls::refresh);
    // Sets the slider and its percentage before the first volume signal arrives.
    syncVolume();
    // A device plugged in or out while the setup is open shows without Refresh: once the
    // burst of the system's changes has settled, the list is asked for again.
    m_deviceChange = new QTimer(this);
    m_deviceChange->setSingleShot(true);
    m_deviceChange->setInterval(250);
    // Each device change restarts this single-shot timer, so a burst of changes leads to one
    // request, 250 ms after the last one. keepShown keeps the current list on screen during that
    // detection.
    connect(m_deviceChange, &QTimer::timeout, this, [this] {
        detectSystemDevices(true);
        SessionCommands::perform(m_session, QStringLiteral("discover"));
    });
    detectSystemDevices();
}

// Rounds to whole percent, so 0.256 shows as "26%". NaN or infinity shows as "0%". The locale
// gives the digits and the percent sign.
QString NativeHostAudioControls::percentText(double volume) {
    const QLocale locale;
    const double value = std::isfinite(volume) ? volume : 0;
    return locale.toString(int(std::lround(value * 100))) + locale.percent();
}

// Catches changes made while the view was hidden.
void NativeHostAudioControls::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    syncVolume();
}

void NativeHostAudioControls::syncVolume() {
    m_outputVolume = m_session->volume();
    // The flag makes volumeMoved ignore this programmatic move, so reading the volume does not
    // send it back to the session.
    m_syncingVolume = true;
    m_volume->setValue(int(std::lround(m_outputVolume * sliderSteps)));
    m_syncingVolume = false;
    m_volumeText->setText(percentText(m_outputVolume));
}

void NativeHostAudioControls::volumeMoved(int position) {
    if (m_syncingVolume)
        return;
    // Position 375 gives 0.375, shown as "38%".
    m_outputVolume = double(position) / sliderSteps;
    m_volumeText->setText(percentText(m_outputVolume));
    // A drag sends every step and its end once more; a key or wheel step is one whole edit.
    m_session->setOutputVolume(m_outputVolume);
}

void NativeHostAudioControls::detectSystemDevices(bool keepShown) {
    // Without keepShown, the old list is dropped. The microphone picker then says "Detecting
    // devices…" until the new answer arrives.
    if (!keepShown)
        m_systemDevices.reset();
    // Each call takes a new number. An answer whose number is no longer the latest is ignored, so
    // a slow earlier detection cannot overwrite a newer one.
    const int detection = ++m_detection;
    const std::shared_ptr<AudioSystem> system = m_session->audioSystem();
    if (!system) {
        // With no audio system, the answer is an empty, unlisted result given at once, and no
        // worker or watch is started.
        systemDevicesFound({AudioDeviceList::Status::sizeUnavailable, {}, {}});
        return;
    }
    // Shows the reset list state before the worker answers.
    refresh();
    // The watch starts on the worker too (it opens its own connection to the sound server).
    // Its changes arrive on the application object, which outlives every view, and reach
    // this view only while it exists.
    const bool watch = !std::exchange(m_watchAsked, true);
    const QPointer<NativeHostAudioControls> self(this);
    // The QPointer lets a change from the watch do nothing once this view has been deleted.
    std::function<void()> changed = [self] {
        if (self)
            self->m_deviceChange->start();
    };
    struct Detected {
        AudioDeviceList list;
        std::shared_ptr<void> watch;
    };
    // The job holds the audio system, so a view that goes meanwhile leaves it nothing to
    // answer: its watcher goes with it, and the watch with the answer.
    auto *watcher = new QFutureWatcher<Detected>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, detection] {
        watcher->deleteLater();
        Detected detected = watcher->result();
        // The watch is kept even from an answer that is no longer current, since it is asked for
        // only once.
        if (detected.watch)
            m_deviceWatch = std::move(detected.watch);
        if (detection == m_detection)
            systemDevicesFound(detected.list);
    });
    auto promise = std::make_shared<QPromise<Detected>>();
    watcher->setFuture(promise->future());
    promise->start();
    // Runs on a pool thread. The job holds its own shared_ptr to the audio system and to the
    // promise, so neither depends on the view still existing.
    QThreadPool::globalInstance()->start([promise, system, watch, changed = std::move(changed)] {
        Detected detected{system->devices(), nullptr};
        if (watch)
            detected.watch = system->watchDevices(QCoreApplication::instance(), changed);
        promise->addResult(std::move(detected));
        promise->finish();
    });
}

void NativeHostAudioControls::systemDevicesFound(const AudioDeviceList &list) {
    SystemDevices found;
    // Only a status of ok counts as listed; refresh uses this to decide whether detection has
    // ended.
    found.listed = list.status == AudioDeviceList::Status::ok;
    for (const AudioDevice &device : list.devices) {
        if (device.name.trimmed().isEmpty())
            continue;
        // Ids get the "system:" prefix. A device with both input and output streams appears in
        // both lists with the same id.
        const HostAudioDevice entry{QStringLiteral("system:") + device.uniqueId, device.name};
        if (device.inputStreams > 0)
            found.microphones.append(entry);
        if (device.outputStreams > 0)
            found.speakers.append(entry);
    }
    // A non-empty list starts with a "System default" entry whose id is empty. An empty list stays
    // empty, so the page's own state decides what the picker says.
    for (QList<HostAudioDevice> *kind : {&found.microphones, &found.speakers})
        if (!kind->isEmpty())
            kind->prepend({QString(), QStringLiteral("System default")});
    m_systemDevices = std::move(found);
    refresh();
}

void NativeHostAudioControls::fillDevices(QComboBox *picker, const QList<HostAudioDevice> &devices,
                                          const QString &placeholder) {
    QList<HostAudioDevice> items = devices;
    // With nothing to list, a single placeholder item with an empty id stands in; the speaker
    // picker passes no placeholder and stays empty.
    if (items.isEmpty() && !placeholder.isEmpty())
        items.append({QString(), placeholder});
    // The picker is rebuilt only when ids or names differ. Refresh runs often, and clearing would
    // reset the picker each time.
    bool same = picker->count() == items.size();
    for (int i = 0; same && i < items.size(); ++i)
        same =
            picker->itemData(i).toString() == items[i].id && picker->itemText(i) == items[i].name;
    if (same)
        return;
    // Blocks the picker's signals while it is cleared and refilled.
    const QSignalBlocker blocker(picker);
    picker->clear();
    for (const HostAudioDevice &device : items)
        picker->addItem(device.name, device.id);
}

void NativeHostAudioControls::showSelected(QComboBox *picker, const QString &id,
                                           const QString &unlisted) {
    const QSignalBlocker blocker(picker);
    // A page that names no device of its list uses the system's default one.
    picker->setPlaceholderText(id.isEmpty() || id == QLatin1String("default")
                                   ? QStringLiteral("System default")
                                   : unlisted);
    int index = picker->findData(id);
    // The default is the list's own default entry where it has one.
    if (index < 0 && (id.isEmpty() || id == QLatin1String("default")))
        index = picker->findData(QStringLiteral("default"));
    picker->setCurrentIndex(index);
}

void NativeHostAudioControls::refresh() {
    const HostLineSession &s = *m_session;
    const QString &phase = s.phase();
    const bool busy = s.isPerformingCommand();
    const bool canSelect = s.canSelectDevices();

    // Header.
    const bool connected = s.connected();
    m_icon->setPixmap((connected ? Icons::tinted(Icons::phoneConnected(), Icons::Tint::green)
                                 : Icons::tinted(Icons::phone(), Icons::Tint::secondary))
                          .pixmap(iconSize, iconSize));
    m_status->setText(s.status());
    if (s.isLocal())
        m_detail->setText(QStringLiteral("Test audio locally without placing a call."));
    else if (connected)
        m_detail->setText(s.muted() ? QStringLiteral("Your microphone is muted.")
                                    : QStringLiteral("Your microphone is sent to the session."));
    else
        m_detail->setText(QStringLiteral("Set up your audio, then connect to the host line."));
    m_spinner->setVisible(busy || phase == QLatin1String("loading"));

    // Devices. Until the page names the devices it may use (a browser names none before it
    // may use the microphone), the pickers name the system's own, the saved choice or the
    // default in use; a choice there is saved by name for the page to take.
    const AudioSetupPreferences &saved = s.preferences();
    // Settled means no command is running and the page is not loading; system-list choices are
    // only allowed when settled.
    const bool settled = !busy && phase != QLatin1String("loading");
    // Finds the id of the entry whose name matches the saved name, ignoring case. The empty-id
    // default entry never matches, so an empty or unknown name yields an empty id, which
    // showSelected maps to that default entry.
    const auto savedID = [](const QList<HostAudioDevice> &devices, const QString &name) {
        for (const HostAudioDevice &device : devices)
            if (!device.id.isEmpty() && device.name.compare(name, Qt::CaseInsensitive) == 0)
                return device.id;
        return QString();
    };
    static const QList<HostAudioDevice> none;
    const QList<HostAudioDevice> &systemMicrophones =
        m_systemDevices ? m_systemDevices->microphones : none;
    const QList<HostAudioDevice> &systemSpeakers =
        m_systemDevices ? m_systemDevices->speakers : none;
    QList<HostAudioDevice> inputs = readableDevices(s.inputs());
    // The system list stands in only while the page lists no readable microphone; the first page
    // list takes over again.
    m_systemMicrophonesShown = inputs.isEmpty() && !systemMicrophones.isEmpty();
    if (m_systemMicrophonesShown)
        inputs = systemMicrophones;
    // With nothing to list, the picker says whether it is still looking: detection has
    // ended once the system has answered and the page is not busy, and where the system
    // could not be asked, once the page has gone past its first idle state.
    const bool detected =
        m_systemDevices && settled && (m_systemDevices->listed || phase != QLatin1String("idle"));
    fillDevices(m_microphone, inputs,
                detected ? QStringLiteral("No microphone found")
                         : QStringLiteral("Detecting devices…"));
    // The only item is the placeholder, so index 0 shows it.
    if (inputs.isEmpty()) {
        const QSignalBlocker blocker(m_microphone);
        m_microphone->setCurrentIndex(0);
    } else {
        showSelected(m_microphone,
                     m_systemMicrophonesShown ? savedID(inputs, saved.inputName())
                                              : s.selectedInputID(),
                     QStringLiteral("Choose a microphone"));
    }
    // A system-list picker follows settled; a page-list picker follows the session's own
    // canSelectDevices.
    m_microphone->setEnabled(!inputs.isEmpty() && (m_systemMicrophonesShown ? settled : canSelect));
    m_refreshDevices->setEnabled(!busy && phase != QLatin1String("loading"));
    // A muted microphone's meter reads zero, whatever level the session reports.
    m_microphoneLevel->setLevel(s.muted() ? 0 : s.inputLevel());
    QList<HostAudioDevice> outputs = readableDevices(s.outputs());
    m_systemSpeakersShown = outputs.isEmpty() && !systemSpeakers.isEmpty();
    if (m_systemSpeakersShown)
        outputs = systemSpeakers;
    // Without output support or any output, the speaker row is replaced by the "System default"
    // label.
    const bool speakerPicker = s.outputSupported() && !outputs.isEmpty();
    fillDevices(m_speaker, outputs, QString());
    showSelected(m_speaker,
                 m_systemSpeakersShown ? savedID(outputs, saved.outputName())
                                       : s.selectedOutputID(),
                 QStringLiteral("Choose speaker or headphones"));
    m_speaker->setEnabled(m_systemSpeakersShown ? settled : canSelect);
    m_devices->setRowVisible(m_speaker, speakerPicker);
    m_devices->setRowVisible(m_systemDefault, !speakerPicker);
    m_hostLevel->setLevel(s.outputLevel());
    m_volumeRow->setEnabled(canSelect);
    m_devices->labelForField(m_volumeRow)->setEnabled(canSelect);

    // Audio Sent to Callers.
    const AudioSetupPreferences &preferences = s.preferences();
    const bool selectedMode = preferences.systemMode() == SystemAudioMode::selected;
    // The group is locked while a command runs and while the line is connecting, disconnecting or
    // reconnecting.
    m_sent->setEnabled(!busy && !is(phase, {"connecting", "disconnecting", "reconnecting"}));
    {
        const QSignalBlocker blocker(m_mode);
        // The index is set with signals blocked; activated does not fire for it in any case, so
        // the mode is not sent again.
        m_mode->setCurrentIndex(m_mode->findData(int(preferences.systemMode())));
    }
    m_findApps->setVisible(selectedMode);
    m_appList->setVisible(selectedMode);
    // Called on every refresh, but it only rebuilds the switches when the session's application
    // list has changed.
    rebuildApplications();
    m_liveNote->setVisible(connected);
    m_selectNote->setVisible(selectedMode && preferences.selectedApps().isEmpty());

    // Error line.
    m_errorLine->setVisible(s.error().has_value());
    m_error->setText(s.error().value_or(QString()));

    // Bottom row.
    const bool local = s.isLocal();
    // In a local session only one of Stop and Playback, Start Audio Test, or Restart Audio Test
    // with Test Speakers shows, depending on the phase. A remote session shows only Set Up Audio,
    // and only when no command is running.
    m_stopAndPlayback->setVisible(local && phase == QLatin1String("recordingSample"));
    m_stopAndPlayback->setEnabled(!busy);
    m_restartTest->setVisible(local && phase == QLatin1String("ready"));
    // Restarting the microphone test is refused while the microphone is muted.
    m_restartTest->setEnabled(!busy && !s.muted());
    m_startTest->setVisible(local && is(phase, {"idle", "failed"}));
    m_startTest->setEnabled(!busy);
    m_testSpeakers->setVisible(local && phase == QLatin1String("ready"));
    m_testSpeakers->setEnabled(!busy);
    m_setUpAudio->setVisible(!local && !busy && is(phase, {"idle", "disconnected", "failed"}));
}

void NativeHostAudioControls::rebuildApplications() {
    const QList<HostAudioDevice> &apps = m_session->audioApps();
    // The check boxes are recreated only when the list itself differs. Otherwise the existing
    // boxes only have their checked state set again below.
    if (apps != m_shownApps) {
        for (QCheckBox *box : m_appSwitches)
            delete box;
        m_appSwitches.clear();
        m_shownApps = apps;
        for (const HostAudioDevice &app : apps) {
            auto *box = new QCheckBox(ViewStyle::mnemonicSafe(app.name), m_appList->widget());
            const QString id = app.id;
            connect(box, &QCheckBox::clicked, this,
                    [this, id](bool on) { switchApplication(id, on); });
            // count() − 1 inserts before the trailing stretch, so the boxes stay packed at the top
            // in list order.
            m_appLayout->insertWidget(m_appLayout->count() - 1, box);
            m_appSwitches.append(box);
        }
    }
    const QSet<QString> &selected = m_session->preferences().selectedApps();
    for (int i = 0; i < m_appSwitches.size(); ++i) {
        const QSignalBlocker blocker(m_appSwitches[i]);
        // m_appSwitches and m_shownApps are built together, so index i refers to the same
        // application in both. The checked state always comes from the stored selection.
        m_appSwitches[i]->setChecked(selected.contains(m_shownApps[i].id));
    }
}

void NativeHostAudioControls::switchApplication(const QString &id, bool on) {
    const AudioSetupPreferences &preferences = m_session->preferences();
    // Works on a copy of the stored selection. Inserting an id already present or removing one
    // that is absent leaves it unchanged.
    QSet<QString> selection = preferences.selectedApps();
    if (on)
        selection.insert(id);
    else
        selection.remove(id);
    // The current mode is sent again with the new selection, so the mode itself does not change.
    SessionCommands::setSystemAudio(m_session, preferences.systemMode(), std::move(selection));
    refresh(); // the switch shows the stored selection until the session stores the new one
}
