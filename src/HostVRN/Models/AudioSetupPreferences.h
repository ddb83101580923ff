/*
 * Declares the audio preference object. Each choice has an inline getter that returns its cached
 * field, a setter defined in the source file, and a change signal. The setter writes through to
 * the key named by one of the public static constants. Properties, getters and signals line up one
 * to one for the six choices exposed as Q_PROPERTY.
 */
#pragma once

#include "Models/SystemAudioMode.h"

#include <QObject>
#include <QSet>
#include <QString>

// Only a reference is held, so the complete type is needed in the source file alone.
class UserDefaults;

// The host's audio choices from one run to the next, each written through to its own
// user-defaults key on every assignment. Main thread only.
class AudioSetupPreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString inputID READ inputID WRITE setInputID NOTIFY inputIDChanged)
    Q_PROPERTY(QString outputID READ outputID WRITE setOutputID NOTIFY outputIDChanged)
    Q_PROPERTY(QString inputName READ inputName WRITE setInputName NOTIFY inputNameChanged)
    Q_PROPERTY(QString outputName READ outputName WRITE setOutputName NOTIFY outputNameChanged)
    Q_PROPERTY(bool programRequested READ programRequested WRITE setProgramRequested NOTIFY
                   programRequestedChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)

public:
    // These strings are what is persisted: renaming one leaves the value stored under the old name
    // unread, and the setting falls back to its default.
    static inline const QString inputIDKey = QStringLiteral("audio.inputID");
    static inline const QString outputIDKey = QStringLiteral("audio.outputID");
    static inline const QString inputNameKey = QStringLiteral("audio.inputName");
    static inline const QString outputNameKey = QStringLiteral("audio.outputName");
    // Holds the mode's raw text, not a number; the constructor maps it back and falls back to all.
    static inline const QString systemModeKey = QStringLiteral("audio.systemMode");
    // Holds a string array; it is turned into a set on loading.
    static inline const QString selectedAppsKey = QStringLiteral("audio.selectedApps");
    static inline const QString programRequestedKey = QStringLiteral("audio.programRequested");
    static inline const QString volumeKey = QStringLiteral("audio.volume");

    // Loads every setting; a missing key or a value of another type gives the default.
    explicit AudioSetupPreferences(UserDefaults &defaults, QObject *parent = nullptr);

    const QString &inputID() const { return m_inputID; }
    const QString &outputID() const { return m_outputID; }
    const QString &inputName() const { return m_inputName; }
    const QString &outputName() const { return m_outputName; }
    // systemMode and selectedApps have no Q_PROPERTY, so they are reachable from C++ only,
    // although they have change signals.
    SystemAudioMode systemMode() const { return m_systemMode; }
    const QSet<QString> &selectedApps() const { return m_selectedApps; }
    bool programRequested() const { return m_programRequested; }
    double volume() const { return m_volume; }

    void setInputID(const QString &value);
    void setOutputID(const QString &value);
    void setInputName(const QString &value);
    void setOutputName(const QString &value);
    void setSystemMode(SystemAudioMode value);
    void setSelectedApps(const QSet<QString> &value);
    void setProgramRequested(bool value);
    // Stored as given: only loading clamps to 0...1.
    void setVolume(double value);

signals:
    void inputIDChanged();
    void outputIDChanged();
    void inputNameChanged();
    void outputNameChanged();
    void systemModeChanged();
    void selectedAppsChanged();
    void programRequestedChanged();
    void volumeChanged();

private:
    // Assigns the field, writes the key, then emits through the given member-function pointer only
    // when the value changed.
    void setText(QString &field, const QString &value, const QString &key,
                 void (AudioSetupPreferences::*changed)());

    // A reference: the UserDefaults must outlive this object, since every setter writes through
    // it.
    UserDefaults &m_defaults;
    QString m_inputID;
    QString m_outputID;
    QString m_inputName;
    QString m_outputName;
    // These initialisers match the constructor's fallbacks (all, true, 1), and the constructor
    // overwrites every field.
    SystemAudioMode m_systemMode = SystemAudioMode::all;
    QSet<QString> m_selectedApps;
    bool m_programRequested = true;
    // 1 is full volume, the top of the 0...1 range that loading enforces.
    double m_volume = 1;
};
