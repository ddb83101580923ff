/*
 * Loads each audio choice from user defaults in the constructor, putting a default in place of a
 * missing or mistyped value. Every setter writes its value straight back under its key. Each
 * setter stores and writes even when the value is unchanged, but emits its change signal only when
 * the value differed, so a repeated assignment still rewrites the stored entry without notifying
 * anyone.
 */
#include "Models/AudioSetupPreferences.h"

#include "Platform/Settings/UserDefaults.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

AudioSetupPreferences::AudioSetupPreferences(UserDefaults &defaults, QObject *parent)
    : QObject(parent), m_defaults(defaults) {
    m_inputID = defaults.string(inputIDKey).value_or(QString());
    m_outputID = defaults.string(outputIDKey).value_or(QString());
    m_inputName = defaults.string(inputNameKey).value_or(QString());
    m_outputName = defaults.string(outputNameKey).value_or(QString());
    // Raw text that names no mode gives nothing here, so it loads as all, the same as a missing
    // key.
    m_systemMode = systemAudioModeFromRawValue(defaults.string(systemModeKey).value_or(QString()))
                       .value_or(SystemAudioMode::all);
    const QStringList apps = defaults.stringArray(selectedAppsKey).value_or(QStringList());
    // The stored array becomes a set, so duplicates in it collapse into one entry.
    m_selectedApps = QSet<QString>(apps.begin(), apps.end());
    m_programRequested = defaults.boolean(programRequestedKey).value_or(true);
    const double volume = defaults.number(volumeKey).value_or(1.0);
    // For example, a stored 1.5 loads as 1 and −0.2 as 0; NaN is caught first because it fails
    // every comparison and std::clamp would return it unchanged.
    m_volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
}

// Shared by the four text setters; the change signal arrives as a member-function pointer, so each
// setter names its own.
void AudioSetupPreferences::setText(QString &field, const QString &value, const QString &key,
                                    void (AudioSetupPreferences::*changed)()) {
    // Compared before the assignment, because the field is overwritten on the next line.
    const bool differs = field != value;
    field = value;
    m_defaults.setString(key, value);
    if (differs)
        emit(this->*changed)();
}

void AudioSetupPreferences::setInputID(const QString &value) {
    setText(m_inputID, value, inputIDKey, &AudioSetupPreferences::inputIDChanged);
}

void AudioSetupPreferences::setOutputID(const QString &value) {
    setText(m_outputID, value, outputIDKey, &AudioSetupPreferences::outputIDChanged);
}

void AudioSetupPreferences::setInputName(const QString &value) {
    setText(m_inputName, value, inputNameKey, &AudioSetupPreferences::inputNameChanged);
}

void AudioSetupPreferences::setOutputName(const QString &value) {
    setText(m_outputName, value, outputNameKey, &AudioSetupPreferences::outputNameChanged);
}

void AudioSetupPreferences::setSystemMode(SystemAudioMode value) {
    const bool differs = m_systemMode != value;
    m_systemMode = value;
    m_defaults.setString(systemModeKey, rawValue(value));
    if (differs)
        emit systemModeChanged();
}

void AudioSetupPreferences::setSelectedApps(const QSet<QString> &value) {
    const bool differs = m_selectedApps != value;
    m_selectedApps = value;
    // Written in the set's iteration order, which QSet does not fix, so the stored order can
    // differ between runs.
    m_defaults.setStringArray(selectedAppsKey, QStringList(value.begin(), value.end()));
    if (differs)
        emit selectedAppsChanged();
}

void AudioSetupPreferences::setProgramRequested(bool value) {
    const bool differs = m_programRequested != value;
    m_programRequested = value;
    m_defaults.setBoolean(programRequestedKey, value);
    if (differs)
        emit programRequestedChanged();
}

void AudioSetupPreferences::setVolume(double value) {
    // No range check here: a value outside 0...1 is stored and emitted as given.
    const bool differs = m_volume != value;
    m_volume = value;
    m_defaults.setNumber(volumeKey, value);
    if (differs)
        emit volumeChanged();
}
