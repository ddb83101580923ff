#include "Platform/Web/EnginePage.h"
#include "Platform/Web/LocalPageScheme.h"
#include "Platform/Web/PageRequestChecks.h"
#include "Platform/Web/WebPage.h"
#include "Services/StandInTrust.h"

#include <QWebEngineProfile>

namespace {

std::shared_ptr<QWebEngineProfile> newProfile() {
    auto *profile = new QWebEngineProfile();
    LocalPageSchemeHandler::install(*profile);
    profile->setUrlRequestInterceptor(new ProfileRequestCheck(profile));
    return std::shared_ptr<QWebEngineProfile>(profile, [](QWebEngineProfile *p) { delete p; });
}

// A page in an off-the-record profile that it shares only with the windows it opens; the
// profile goes after the last of them.
class ProfiledPage final : public WebPage {
public:
    explicit ProfiledPage(std::shared_ptr<QWebEngineProfile> profile = newProfile(),
                          QStringList handlers = {})
        : m_profile(profile), m_page(new EnginePage(std::move(profile), std::move(handlers))) {}
    // The page's own share of the profile goes before its engine page does; this one
    // keeps the profile until the engine page is gone.
    ~ProfiledPage() override { delete m_page; }
    EnginePage *page() const { return m_page; }
    void setDelegate(WebPageDelegate *d) override { m_page->setDelegate(d); }
    void addUserScript(const QString &n, const QString &s) override { m_page->addUserScript(n, s); }
    void addDocumentStartScript(const QString &n, const QString &s) override {
        m_page->addDocumentStartScript(n, s);
    }
    void addMessageHandler(const QString &n) override { m_page->addMessageHandler(n); }
    void removeMessageHandler(const QString &n) override { m_page->removeMessageHandler(n); }
    void load(const WebRequest &r) override { m_page->load(r); }
    void stop() override { m_page->stop(); }
    QUrl url() const override { return m_page->url(); }
    QCoro::Task<QJsonValue> call(QString b, QJsonObject a) override {
        return m_page->call(std::move(b), std::move(a));
    }
    QCoro::Task<QJsonValue> evaluate(QString e) override { return m_page->evaluate(std::move(e)); }
    QWidget *createView(QWidget *parent) override { return m_page->createView(parent); }
    void setBackgroundColor(const QColor &c) override { m_page->setBackgroundColor(c); }
    std::unique_ptr<WebPage> createWindowPage() override { return m_page->createWindowPage(); }

private:
    std::shared_ptr<QWebEngineProfile> m_profile;
    EnginePage *m_page;
};

} // namespace

std::unique_ptr<WebPage> EnginePage::createWindowPage() {
    return std::make_unique<ProfiledPage>(m_profile, m_handlers);
}

std::unique_ptr<WebPage> createWebEnginePage() {
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    return std::make_unique<ProfiledPage>();
}

int liveWebEnginePages() {
    return EnginePage::livePages();
}

void trustWebCertificateForTesting(const QByteArray &der) {
    StandInTrust::trust(der, {});
}
