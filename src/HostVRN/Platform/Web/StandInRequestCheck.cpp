#include "Platform/Web/StandInRequestCheck.h"

#include "Services/StandInTrust.h"

#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>

namespace {

// Runs on the engine's request thread, for every request of the profile (web sockets too).
class StandInRequestCheck final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        if (StandInTrust::refusesForPages(info.requestUrl()))
            info.block(true);
    }
};

} // namespace

void installStandInRequestCheck(QWebEngineProfile &profile) {
    profile.setUrlRequestInterceptor(new StandInRequestCheck(&profile));
}
