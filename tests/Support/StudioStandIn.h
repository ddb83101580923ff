#pragma once

#include "AppInfo.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/StudioModel.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Secrets/SecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "ServiceStandIn.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <functional>
#include <memory>

// Three stand-ins of the service (development, beta, production) behind AppInfo's server
// addresses, with a host and an administrator, and a studio model over in-memory audio,
// settings and keyring. Restores AppInfo when it goes.
struct StudioStandIn {
    // The same id is given to every administrator account below and to AppInfo's administrator
    // setting, so they agree.
    static constexpr qint64 adminID = 1;

    StudioStandIn() {
        AppInfo::overrideForTesting("HostVRNServerDevelopment", development.baseAddress());
        AppInfo::overrideForTesting("HostVRNServerBeta", beta.baseAddress());
        AppInfo::overrideForTesting("HostVRNServerProduction", production.baseAddress());
        AppInfo::overrideForTesting("HostVRNAdministratorAccountID", adminID);
        // Only production has the host; each server gets an administrator with its own token.
        production.addAccount(
            {"host@example.com", "secret", 42, "Host", "host@example.com", "host-production"});
        production.addAccount(
            {"admin", "adminpw", adminID, "Admin", "admin@example.com", "admin-production"});
        development.addAccount(
            {"admin", "adminpw", adminID, "Admin", "admin@example.com", "admin-development"});
        beta.addAccount({"admin", "adminpw", adminID, "Admin", "admin@example.com", "admin-beta"});
    }
    ~StudioStandIn() {
        model.reset();
        for (const char *key : {"HostVRNServerDevelopment", "HostVRNServerBeta",
                                "HostVRNServerProduction", "HostVRNAdministratorAccountID"})
            AppInfo::overrideForTesting(key, QJsonValue::Undefined);
    }

    // Each engine gets its own in-memory audio system and alert sound, passed to StudioModel as
    // its engine factory.
    static std::unique_ptr<ProgramMediaEngine> makeEngine(UserDefaults &d) {
        return std::make_unique<ProgramMediaEngine>(d, std::make_shared<InMemoryAudioSystem>(),
                                                    std::make_shared<AlertSoundInMemory>());
    }

    StudioModel &studio() {
        // Built on first use, so a test can fill the settings or keyring before the model reads
        // them.
        if (!model)
            model = std::make_unique<StudioModel>(*defaults, keyring, &makeEngine);
        return *model;
    }

    // A minimal show record; unlike the studio's shows it carries no start flags or session time.
    static QJsonObject show(qint64 id, const QString &title, const QString &status = "stopped") {
        return {{"id", id}, {"title", title}, {"status", status}, {"role", "host"}};
    }

    static bool waitUntil(const std::function<bool()> &done, int milliseconds = 10000) {
        QDeadlineTimer deadline(milliseconds);
        // Runs pending events in slices of up to 20 ms so sockets and timers advance while
        // waiting.
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Checks once more after the loop, so a condition met just as the deadline expires still
        // counts.
        return done();
    }

    ServiceStandIn development;
    ServiceStandIn beta;
    ServiceStandIn production;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MemorySecretStore keyring;
    std::unique_ptr<StudioModel> model;
};
