/*
 * Tests that AudioSetupPreferences reads each setting from an in-memory UserDefaults store and
 * falls back to the default on a mistyped or unknown value. It also checks that loading clamps the
 * volume, that every assignment writes to the store, and that only a real change sends a
 * notification. The SystemAudioMode tests check its raw values, their order and case-sensitive
 * lookup. The HostAudioSnapshot tests check that a complete state message decodes without
 * clamping, and that any single missing or mistyped member fails the whole decode.
 */
#include "Models/AudioSetupPreferences.h"

#include "Models/HostAudioSnapshot.h"
#include "Platform/Settings/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A fresh store holds no keys, so every getter reports its default value: empty input, all system
// audio, program requested and full volume.
TEST(AudioSetupPreferences, EmptyDefaultsGiveTheDefaults) {
    auto defaults = UserDefaults::inMemory();
    AudioSetupPreferences preferences(*defaults);
    EXPECT_EQ(preferences.inputID(), "");
    EXPECT_EQ(preferences.outputName(), "");
    EXPECT_EQ(preferences.systemMode(), SystemAudioMode::all);
    EXPECT_EQ(rawValue(preferences.systemMode()), "All system audio except Caller Audio");
    EXPECT_TRUE(preferences.selectedApps().isEmpty());
    EXPECT_TRUE(preferences.programRequested());
    EXPECT_EQ(preferences.volume(), 1.0);
}

TEST(AudioSetupPreferences, LoadingReadsTypedValuesAndClamps) {
    struct Case {
        std::function<void(UserDefaults &)> store;
        std::function<void(const AudioSetupPreferences &)> check;
    };
    // Each case stores one key and checks the loaded value. "Off" and "all" are no raw value, so
    // the mode stays all, while "Selected input only" is the raw value of off. Volumes clamp to 0
    // to 1, and a volume stored as text is ignored. A boolean stored as text leaves
    // programRequested true, duplicate app ids collapse into the set, and an input name stored as
    // data reads as empty.
    const std::vector<Case> cases = {
        {[](UserDefaults &d) { d.setString("audio.systemMode", "Off"); },
         [](auto &p) { EXPECT_EQ(p.systemMode(), SystemAudioMode::all); }},
        {[](UserDefaults &d) { d.setString("audio.systemMode", "all"); },
         [](auto &p) { EXPECT_EQ(p.systemMode(), SystemAudioMode::all); }},
        {[](UserDefaults &d) { d.setString("audio.systemMode", "Selected input only"); },
         [](auto &p) { EXPECT_EQ(p.systemMode(), SystemAudioMode::off); }},
        {[](UserDefaults &d) { d.setNumber("audio.volume", 1.5); },
         [](auto &p) { EXPECT_EQ(p.volume(), 1.0); }},
        {[](UserDefaults &d) { d.setNumber("audio.volume", -0.2); },
         [](auto &p) { EXPECT_EQ(p.volume(), 0.0); }},
        {[](UserDefaults &d) { d.setString("audio.volume", "0.5"); },
         [](auto &p) { EXPECT_EQ(p.volume(), 1.0); }},
        {[](UserDefaults &d) { d.setBoolean("audio.programRequested", false); },
         [](auto &p) { EXPECT_FALSE(p.programRequested()); }},
        {[](UserDefaults &d) { d.setString("audio.programRequested", "false"); },
         [](auto &p) { EXPECT_TRUE(p.programRequested()); }},
        {[](UserDefaults &d) {
             d.setStringArray("audio.selectedApps", {"a.b", "a.b", "c"});
         },
         [](auto &p) {
             EXPECT_EQ(p.selectedApps(), (QSet<QString>{"a.b", "c"}));
         }},
        {[](UserDefaults &d) { d.setData("audio.inputName", "Mic"); },
         [](auto &p) { EXPECT_EQ(p.inputName(), ""); }},
    };
    // Every case gets its own store so no earlier value leaks in; SCOPED_TRACE(i) reports the
    // index of a failing case.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto defaults = UserDefaults::inMemory();
        cases[i].store(*defaults);
        AudioSetupPreferences preferences(*defaults);
        cases[i].check(preferences);
    }
}

TEST(AudioSetupPreferences, EveryAssignmentWritesAndOnlyChangesNotify) {
    auto defaults = UserDefaults::inMemory();
    AudioSetupPreferences preferences(*defaults);
    // The store's valueChanged spy counts writes, while the inputNameChanged spy counts
    // notifications; the two must differ below.
    QSignalSpy written(defaults.get(), &UserDefaults::valueChanged);
    QSignalSpy nameChanged(&preferences, &AudioSetupPreferences::inputNameChanged);

    preferences.setInputName("USB Mic");
    preferences.setInputName("USB Mic");
    // Setting the same name twice writes twice (written is 2) but notifies only once.
    EXPECT_EQ(nameChanged.count(), 1);
    EXPECT_EQ(written.count(), 2);
    EXPECT_EQ(defaults->string("audio.inputName"), QString("USB Mic"));

    preferences.setSystemMode(SystemAudioMode::selected);
    EXPECT_EQ(defaults->string("audio.systemMode"), QString("Selected Applications"));
    preferences.setSelectedApps({"org.example.player"});
    EXPECT_EQ(defaults->stringArray("audio.selectedApps"), QStringList{"org.example.player"});
    // The store keeps 1.4 as given, while the reload below reads it back clamped to 1.0.
    preferences.setVolume(1.4); // stored unclamped
    EXPECT_EQ(defaults->number("audio.volume"), 1.4);
    preferences.setProgramRequested(false);
    EXPECT_EQ(defaults->boolean("audio.programRequested"), false);

    AudioSetupPreferences reloaded(*defaults);
    EXPECT_EQ(reloaded.inputName(), "USB Mic");
    EXPECT_EQ(reloaded.systemMode(), SystemAudioMode::selected);
    EXPECT_EQ(reloaded.volume(), 1.0);
    EXPECT_FALSE(reloaded.programRequested());
}

TEST(SystemAudioMode, RawValuesAndOrder) {
    // The order is all, off, selected; the second raw value belongs to off, as the loading cases
    // above also show.
    const auto modes = allSystemAudioModes();
    EXPECT_EQ(rawValue(modes[0]), "All system audio except Caller Audio");
    EXPECT_EQ(rawValue(modes[1]), "Selected input only");
    EXPECT_EQ(rawValue(modes[2]), "Selected Applications");
    EXPECT_EQ(systemAudioModeFromRawValue("Selected Applications"), SystemAudioMode::selected);
    // Lookup compares the exact text, so a different letter case names no mode.
    EXPECT_EQ(systemAudioModeFromRawValue("selected applications"), std::nullopt);
}

// A state message with every member present and correctly typed, which each failure test alters in
// one member. Its inputLevel of 1.7 lies outside 0 to 1 on purpose.
QJsonObject fullSnapshot() {
    return QJsonDocument::fromJson(R"({"type":"state","phase":"ready","error":"",
        "inputs":[{"id":"mic1","name":"Desk Mic"}],"outputs":[],"inputID":"mic1","outputID":"",
        "outputSupported":true,"inputLevel":1.7,"outputLevel":0,"muted":false,"volume":0.8,
        "programRequested":true,"programAvailable":false,"programEnabled":false,
        "programError":""})")
        .object();
}

TEST(HostAudioSnapshot, DecodesAFullStateMessage) {
    const auto snapshot = HostAudioSnapshot::decode(QJsonValue(fullSnapshot()));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->phase, "ready");
    EXPECT_EQ(snapshot->inputs, (QList<HostAudioDevice>{{"mic1", "Desk Mic"}}));
    EXPECT_TRUE(snapshot->outputs.isEmpty());
    EXPECT_EQ(snapshot->inputLevel, 1.7); // no clamping in the record
    EXPECT_TRUE(snapshot->outputSupported);
    EXPECT_EQ(snapshot->volume, 0.8);
    // decode also accepts the serialised bytes of the same message.
    EXPECT_TRUE(HostAudioSnapshot::decode(QJsonDocument(fullSnapshot()).toJson()));
}

TEST(HostAudioSnapshot, AnyMissingOrMistypedMemberFailsTheWhole) {
    // Each variant breaks one member: programError removed, muted as a number, error as null, an
    // output device without a name, and inputLevel as text.
    QJsonObject noProgramError = fullSnapshot();
    noProgramError.remove("programError");
    QJsonObject mutedNumber = fullSnapshot();
    mutedNumber["muted"] = 0;
    QJsonObject nullError = fullSnapshot();
    nullError["error"] = QJsonValue::Null;
    QJsonObject badDevice = fullSnapshot();
    badDevice["outputs"] = QJsonArray{QJsonObject{{"id", "spk"}}};
    QJsonObject levelText = fullSnapshot();
    levelText["inputLevel"] = "0.5";
    for (const QJsonObject &bad : {noProgramError, mutedNumber, nullError, badDevice, levelText})
        EXPECT_FALSE(HostAudioSnapshot::decode(QJsonValue(bad)));
    // Bytes that do not parse as JSON fail too.
    EXPECT_FALSE(HostAudioSnapshot::decode(QByteArray("not json")));
}

} // namespace
