#pragma once

#include "Services/BackendClient.h"
#include "Services/HostShow.h"
#include "Services/SessionVault.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AudioSetupPreferences;
class CameraController;
class ProgramMediaEngine;
class ProgramSessions;
class SecretStore;
class UserDefaults;

// The root model of the signed-in host: server choice, sign-in and its remembering,
// restore at start, the show list and sign-out, and the long-lived objects every show
// session shares. One per process, main thread only.
//
// Sign-in state carries a generation that sign-out advances: a restore, sign-in,
// server choice or switch whose answer arrives after a sign-out is dropped, so a
// signed-out host is never signed in again (nor the token stored) behind their back.
class StudioModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool rememberSession READ rememberSession WRITE setRememberSession NOTIFY
                   rememberSessionChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(
        bool awaitingServerChoice READ awaitingServerChoice NOTIFY awaitingServerChoiceChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)

public:
    using Server = BackendClient::Server;
    // Builds the program engine over the given settings (the application passes one
    // on the platform's audio; tests one on in-memory audio).
    using EngineFactory = std::function<std::unique_ptr<ProgramMediaEngine>(UserDefaults &)>;
    // Builds the camera controller for the engine on first use of camera().
    using CameraFactory = std::function<std::shared_ptr<CameraController>(ProgramMediaEngine &)>;

    static inline const QString rememberedServerKey = QStringLiteral("login.authenticatedServer");
    static inline const QString rememberedEmailKey = QStringLiteral("login.rememberedEmail");

    // The account id allowed on the development and beta servers (a deployment value).
    static qint64 administratorAccountID();
    // Whether the account is that administrator (never when no administrator is set).
    static bool isAdministrator(qint64 accountID);

    // In this order: server production, the engine, the audio preferences, the
    // remembered user name. Touches neither the keyring nor the network.
    StudioModel(UserDefaults &defaults, SecretStore &secrets, const EngineFactory &makeEngine,
                QObject *parent = nullptr);
    ~StudioModel() override;

    Server server() const { return m_server; }
    const QString &username() const { return m_username; }
    const QString &password() const { return m_password; }
    bool rememberSession() const { return m_rememberSession; }
    const std::optional<Account> &account() const { return m_account; }
    bool signedIn() const { return m_account.has_value(); }
    const QList<HostShow> &shows() const { return m_shows; }
    std::optional<qint64> selectedShowID() const { return m_selectedShowID; }
    const HostShow *selectedShow() const;
    bool busy() const { return m_busy; }
    const std::optional<QString> &message() const { return m_message; }
    const std::optional<QString> &token() const { return m_token; }
    bool awaitingServerChoice() const { return m_pendingAdminLogin.has_value(); }
    qint64 showsRequest() const { return m_showsRequest; }

    ProgramMediaEngine &program() const { return *m_program; }
    // The settings the studio was made over (views keep their own settings there too).
    UserDefaults &defaults() const { return m_defaults; }
    AudioSetupPreferences &audioPreferences() const { return *m_audioPreferences; }
    // Which main window's show flow holds the sessions on the engine.
    ProgramSessions &sessions() const { return *m_sessions; }
    // Created on first read, the same object afterwards. Null only until the
    // application has installed the camera factory.
    CameraController *camera();
    void setCameraFactory(CameraFactory factory) { m_cameraFactory = std::move(factory); }

    // The sign-in form and the views write these.
    void setUsername(const QString &value);
    void setPassword(const QString &value);
    void setRememberSession(bool value);
    void setSelectedShowID(std::optional<qint64> value);
    void setMessage(const std::optional<QString> &value);

    // Signs in on production with username and password.
    QCoro::Task<> signIn();
    // The administrator's choice of server after signing in.
    QCoro::Task<> chooseServer(Server server);
    void cancelServerChoice();
    // Signs in anew on another server while signed in (administrator only). Throws
    // APIError or NetworkError; the current session stays on failure.
    QCoro::Task<> switchServer(Server target, QString login, QString password);
    // Signs in again with the token remembered for the remembered server.
    QCoro::Task<> restore();
    // Loads the show list of the current session; only the newest answer applies.
    QCoro::Task<> refreshShows();
    // Forgets the session here and in the keyring.
    void signOut();

signals:
    void serverChanged();
    void usernameChanged();
    void passwordChanged();
    void rememberSessionChanged();
    void accountChanged();
    void showsChanged();
    void selectedShowIDChanged();
    void busyChanged();
    void messageChanged();
    void tokenChanged();
    void awaitingServerChoiceChanged();

private:
    QCoro::Task<LoginResponse> authenticate(Server server, QString login, QString password);
    QCoro::Task<> completeSignIn(LoginResponse answer, Server server);
    void applyShows(const QList<HostShow> &answer);
    std::optional<Server> rememberedServer() const;

    void setServer(Server value);
    void setToken(const std::optional<QString> &value);
    void setAccount(const std::optional<Account> &value);
    void setShows(const QList<HostShow> &value);
    void setBusy(bool value);
    void setPendingAdminLogin(std::optional<LoginResponse> value);

    UserDefaults &m_defaults;
    Server m_server = Server::production;
    std::optional<LoginResponse> m_pendingAdminLogin;
    std::unique_ptr<ProgramMediaEngine> m_program;
    std::shared_ptr<CameraController> m_camera;
    CameraFactory m_cameraFactory;
    std::unique_ptr<AudioSetupPreferences> m_audioPreferences;
    std::unique_ptr<ProgramSessions> m_sessions;
    QString m_username;
    QString m_password;
    bool m_rememberSession = false;
    std::optional<Account> m_account;
    QList<HostShow> m_shows;
    std::optional<qint64> m_selectedShowID;
    bool m_busy = false;
    std::optional<QString> m_message;
    std::optional<QString> m_token;
    SessionVault m_vault;
    qint64 m_showsRequest = 0;
    quint64 m_signInGeneration = 0;
};
