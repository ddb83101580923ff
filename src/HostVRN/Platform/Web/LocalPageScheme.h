#pragma once

#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;

// Answers the local pages' scheme from their resource folder, and nothing else.
class LocalPageSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override;

    // Installs a handler owned by the profile, when the scheme was registered.
    static void install(QWebEngineProfile &profile);
};
