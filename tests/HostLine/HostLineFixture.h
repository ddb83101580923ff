/*
 * Sets up a HostLineSession test harness. SetUp builds the parts every session needs: a fake host
 * clock starting at T that drives fake main-thread timers, an in-memory defaults store, an
 * in-memory audio system carrying the virtual program device, a media engine and audio setup
 * preferences. A test then makes the session with makeHostLine or makeLocal. The services handed
 * to the session include a page factory that keeps the newest FakeWebPage in `page`. Tests drive
 * the session through report and perform and read back what the page was sent through commands.
 * TearDown takes things down in a fixed order: session, queued work, audio, engine, then the
 * server override.
 */
#pragma once

#include "AppInfo.h"
#include "HostLineSnapshot.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/FakeWebPage.h"
#include "RunTask.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <gtest/gtest.h>

// A session on a fake page, in-memory audio and a fake host clock whose timers run when the
// test moves the clock. The production server points at "https://host.example".
class HostLineFixture : public testing::Test {
protected:
    // Host time at which the fake clock starts; tests write host times as offsets from it.
    static constexpr double T = 1000.0;
    static inline const QString base = QStringLiteral("https://host.example");
    static inline const QUrl entry = QUrl(base + HostLineSession::entryPointPath);
    static inline const QUrl localPage =
        QUrl(QStringLiteral("hostvrn-local://app/LocalAudioSetup.html"));

    ScopedFakeHostClock fakeClock{T};
    FakeMainThreadTimers timers{fakeClock.clock};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemoryAudioSystem> audioSystem = std::make_shared<InMemoryAudioSystem>();
    std::unique_ptr<ProgramMediaEngine> engine;
    std::unique_ptr<AudioSetupPreferences> preferences;
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    // Not owned; each page the session asks for replaces it, and it stays null until the session
    // makes one.
    FakeWebPage *page = nullptr;
    std::unique_ptr<HostLineSession> session;
    // Read only when services() runs, so a test must change it before makeHostLine or makeLocal.
    QString scriptFolder = QStringLiteral(":/no-scripts");
    SamplePlayerFactory samplePlayers;

    void SetUp() override {
        // Points the production server at base, so the entry URL and origin checks resolve against
        // host.example; TearDown sets it back to Undefined.
        AppInfo::overrideForTesting("HostVRNServerProduction", base);
        // Registers the native program audio's virtual device before the engine is made from this
        // audio system.
        audioSystem->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                           NativeProgramAudio::virtualDeviceName, 0, 2});
        engine = std::make_unique<ProgramMediaEngine>(
            *defaults, audioSystem, std::make_shared<AlertSoundInMemory>(), timers);
        preferences = std::make_unique<AudioSetupPreferences>(*defaults);
    }
    void TearDown() override {
        // The session goes first because it was given the engine and preferences by reference.
        session.reset();
        drain(); // page calls still waiting end before the timers go
        // stopAudio returns a task that runTask waits on; it is called only while audio still
        // runs.
        if (engine->audioRunning())
            runTask(engine->stopAudio());
        engine.reset();
        AppInfo::overrideForTesting("HostVRNServerProduction", QJsonValue(QJsonValue::Undefined));
    }

    HostLineSession::Services services() {
        HostLineSession::Services s;
        // Each call makes a fresh page and repoints `page`, while ownership passes to the session.
        s.pages = [this] {
            auto made = std::make_unique<FakeWebPage>();
            page = made.get();
            return made;
        };
        s.permissions = permissions;
        s.audioSystem = audioSystem;
        s.timers = &timers;
        s.scriptFolder = scriptFolder;
        s.localPage = localPage;
        s.samplePlayers = samplePlayers;
        return s;
    }
    // The token defaults to "tok"; passing std::nullopt makes a session without one.
    void makeHostLine(std::optional<QString> token = QStringLiteral("tok")) {
        session = std::make_unique<HostLineSession>(BackendClient::Server::production, 42, token,
                                                    *preferences, *engine, services());
    }
    // Same server and token as a host line but with no number; it takes services a test may have
    // altered first.
    void makeLocal(HostLineSession::Services s) {
        session = std::make_unique<HostLineSession>(BackendClient::Server::production, std::nullopt,
                                                    QStringLiteral("tok"), *preferences, *engine,
                                                    std::move(s));
    }
    void makeLocal() { makeLocal(services()); }

    // Lets queued resumptions run.
    static void drain() {
        // Twenty passes let queued work that queues more work run several steps deep; work queued
        // any deeper is still pending afterwards.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    // Program audio starts and stops on the native audio's own thread.
    static bool waitUntil(const std::function<bool()> &condition) {
        // Polls for up to 5 s, pumping events for up to 5 ms and then sleeping 1 ms on each turn,
        // and returns false on timeout so the caller's assertion fails instead of hanging.
        QDeadlineTimer deadline(5000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return true;
    }
    void perform(const QString &action, QJsonValue value = QString(), bool sample = false) {
        runTask(session->perform(action, value, sample));
    }

    static QJsonObject snapshot(const QString &phase) { return hostLineSnapshot(phase); }
    void report(const QString &phase) { report(snapshot(phase)); }
    // Asserts that the page accepted the post, then drains so the session has handled it before
    // the test checks.
    void report(const QJsonObject &body) {
        ASSERT_TRUE(page->post(HostLineSession::messageHandlerName, body));
        drain();
    }

    // The page commands sent, as "action" or "action=value"; the restore call as "restore".
    QStringList commands() const {
        // Example: action "program" with value false becomes "program=false". The value is wrapped
        // in a one-element array and written compactly as "[false]", and mid(1).chopped(1) strips
        // the brackets; a string value "x" keeps its quotes, and an empty string gives the bare
        // action.
        QStringList out;
        for (const auto &call : page->calls) {
            const QJsonValue action = call.arguments.value("action");
            if (action.isString()) {
                const QJsonValue value = call.arguments.value("value");
                out.append(
                    value.isString() && value.toString().isEmpty()
                        ? action.toString()
                        : action.toString() + "=" +
                              QString::fromUtf8(
                                  QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
                                  .mid(1)
                                  .chopped(1));
            } else if (call.body.contains("'program', enabled")) {
                // Calls with no action whose body mentions 'program', enabled are counted as the
                // restore call; any other call is listed by its raw body.
                out.append("restore");
            } else {
                out.append(call.body);
            }
        }
        return out;
    }
    std::optional<QString> error() const { return session->error(); }
    // From now on the in-memory system fails application streams, with every other failure left
    // off.
    void failApplicationStreams() {
        InMemoryAudioSystem::Failures failures;
        failures.applicationStreams = true;
        audioSystem->setFailures(failures);
    }
};
