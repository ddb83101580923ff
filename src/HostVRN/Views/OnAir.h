#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class AudioSetupPreferences;
class CameraController;
class HostLineSession;
class HostVideoConnection;
class PreviewAudioMonitor;
class ProgramMediaEngine;
class ProfanityWordsList;
class ProgramSessions;
class QAbstractButton;
class QMessageBox;
class QWidget;

// What is on air, and the one place that says which controls change it and how they are
// guarded. Every view declares its controls here; nothing else decides it. Main thread only.
namespace OnAir {

// How a control that changes what is on air takes the host's gesture.
enum class Gesture {
    choice,      // a picker: only a choice from its open list
    focusedTurn, // a slider, spin box or handle: moves only while it holds the focus, one
                 // step per key or wheel notch
    asked,       // a button or check box: asks the one shared question first while live
    act,         // a button whose press is itself the host's deliberate act (Dump, Mute)
};

// Declares `control` as changing what is on air and attaches its guard: a picker takes a
// choice only; a slider or spin box moves only while it holds the focus and then by one step
// per arrow key or wheel notch (Home, End, the Page keys and a typed value are not taken: a
// jump on air is the host's drag, never a stray key); a button or check box asks
// (its change goes through LiveSessionQuestion: `confirm`, the delay's door or the view's own
// question), and an arrow on a button of a group only moves the focus. Declaring twice
// changes nothing.
void declare(QWidget *control);
// A control of our own that takes the gesture as `gesture` says by itself (a handle that moves
// only by a drag or by the arrows while it holds the focus). One that turns gets the focused
// step's guard too: a wheel notch while it holds the focus is the matching arrow key.
void declare(QWidget *control, Gesture gesture);
// A button or check box whose press is the change the host means, made at once.
void declareAct(QAbstractButton *button);
// How `widget` was declared; nullopt: it does not change what is on air.
std::optional<Gesture> declared(const QWidget *widget);
QString name(Gesture gesture);

// The one question before an asked control changes what is on air: while `live` it asks
// (see LiveSessionQuestion::open) and runs `change` only on the host's yes; otherwise it runs
// `change` at once and returns null.
QMessageBox *confirm(QWidget *control, bool live, const QString &question, const QString &action,
                     const QString &consequence, std::function<void()> change);

// What is on air, and what the computer itself plays, read from the models (never from a
// widget): compared before and after a gesture.
struct State {
    double delaySeconds = 0;
    bool dumpDelayEnabled = false;
    bool delayChangePending = false;
    double dumpDuration = 0;
    bool beep = false;
    qsizetype dumps = 0;
    bool inputMuted = false;
    double programGain = 0;
    // The filter and what it covers.
    bool filterProfanity = false;
    bool pixelateCaller = false;
    int censorTarget = -1;
    int clipMode = -1;
    bool filterSevere = false;
    bool filterMild = false;
    bool filterVeryMild = false;
    bool liveTranscription = false;
    bool videoCaptions = false;
    int captionFontSize = 0;
    QList<QPair<QString, int>> severities; // word, severity
    // What is sent to the virtual devices, and the host's input.
    bool programRequested = false;
    bool cameraRunning = false;
    bool cameraSending = false;
    QString cameraID;
    QString hostInput;
    QString hostOutput;
    // The computer audio sent with the host's microphone, and the microphone program audio
    // takes.
    QString computerAudio;
    QStringList computerAudioApps;
    QString programMicrophone;
    // What the computer's own output plays: the host line's volume (and the one saved for the
    // next line) and the preview's "Listen".
    double hostVolume = 0;
    double savedVolume = 0;
    bool hostMuted = false;
    QString listen;
    // Every caller's line: the host line's phase, the video call and its feed, and any caller
    // on the screener's line.
    QString hostLine;
    bool videoCall = false;
    bool widescreenFeed = false;
    bool sessionLive = false;
    bool screenerCaller = false;

    bool operator==(const State &) const = default;
    // Each field's name and its value as words, in the order above.
    QList<QPair<QString, QString>> fields() const;
    // The names of the fields whose values differ from `other`'s.
    QStringList differences(const State &other) const;
    // One line of every field, for a test's message.
    QString describe() const;
};

struct Sources {
    const ProgramMediaEngine *program = nullptr;
    const ProfanityWordsList *words = nullptr; // else the program's transcription's
    const HostLineSession *hostLine = nullptr;
    const HostVideoConnection *video = nullptr;
    const CameraController *camera = nullptr;
    const AudioSetupPreferences *preferences = nullptr;
    const ProgramSessions *sessions = nullptr;    // the line held, and the screeners' callers
    const PreviewAudioMonitor *monitor = nullptr; // the preview's "Listen"
};
State snapshot(const Sources &sources);

} // namespace OnAir
