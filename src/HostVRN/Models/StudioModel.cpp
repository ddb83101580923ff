/*
 * Holds the studio's sign-in state: the server, token, account, remembered session and the host's
 * show list. signIn and restore authenticate against the backend. An administrator then chooses a
 * server or later switches it, and completeSignIn stores the session before refreshShows loads the
 * shows. Every asynchronous path captures m_signInGeneration and a QPointer before awaiting, and
 * drops its result if the model is gone or signOut raised the generation meanwhile. m_busy keeps
 * flows from overlapping, and m_pendingAdminLogin parks an administrator's production login until
 * chooseServer or cancelServerChoice settles it.
 */
#include "Models/StudioModel.h"

#include "AppInfo.h"
#include "Models/AudioSetupPreferences.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Platform/Settings/UserDefaults.h"

#include <QPointer>
#include <QSet>
#include <algorithm>
#include <exception>

namespace {

// Only an API error with status 401 or 403 counts as a rejected token. Any other failure leaves
// the stored token and remembered server in place.
bool isRejection(const UserFacingError &error) {
    const auto *api = dynamic_cast<const APIError *>(&error);
    return api && (api->isStatus(401) || api->isStatus(403));
}

} // namespace

// Read from the app info; a missing value gives 0.
qint64 StudioModel::administratorAccountID() {
    return AppInfo::value(QStringLiteral("HostVRNAdministratorAccountID")).toInteger(0);
}

// With no administrator configured (0), nobody qualifies, not even an account whose id is 0.
bool StudioModel::isAdministrator(qint64 accountID) {
    const qint64 administrator = administratorAccountID();
    return administrator != 0 && accountID == administrator;
}

// The username starts as the remembered email, or empty when none is stored.
StudioModel::StudioModel(UserDefaults &defaults, SecretStore &secrets,
                         const EngineFactory &makeEngine, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_program(makeEngine(defaults)),
      m_audioPreferences(std::make_unique<AudioSetupPreferences>(defaults)),
      m_sessions(std::make_unique<ProgramSessions>()),
      m_username(defaults.string(rememberedEmailKey).value_or(QString())), m_vault(secrets) {}

StudioModel::~StudioModel() = default;

// Returns nullptr when nothing is selected or the selected id is not in the current list.
const HostShow *StudioModel::selectedShow() const {
    for (const HostShow &show : m_shows) {
        if (m_selectedShowID == show.id)
            return &show;
    }
    return nullptr;
}

// The camera is created on the first call when a factory is set; without one this keeps returning
// nullptr.
CameraController *StudioModel::camera() {
    if (!m_camera && m_cameraFactory)
        m_camera = m_cameraFactory(*m_program);
    return m_camera.get();
}

// Gives nullopt when nothing is stored; otherwise the result of parsing the stored raw value.
std::optional<StudioModel::Server> StudioModel::rememberedServer() const {
    const std::optional<QString> raw = m_defaults.string(rememberedServerKey);
    return raw ? BackendClient::serverFromRawValue(*raw) : std::nullopt;
}

// Transport and API errors propagate; an answer that is not ok or carries an empty token becomes
// an invalid-response error.
QCoro::Task<LoginResponse> StudioModel::authenticate(Server server, QString login,
                                                     QString password) {
    // Tasks are named: temporaries stay out of co_await expressions (GCC 12).
    const BackendClient client(server);
    QCoro::Task<LoginResponse> call = client.login(std::move(login), std::move(password));
    const LoginResponse answer = co_await call;
    if (!answer.ok || answer.token.isEmpty())
        throw APIError::invalidResponse();
    co_return answer;
}

// Ignored while busy, signed in or awaiting a server choice. It always logs in to production
// first. An administrator's answer is parked for a server choice rather than completed.
QCoro::Task<> StudioModel::signIn() {
    if (m_busy || m_account || m_pendingAdminLogin)
        co_return;
    QPointer<StudioModel> self(this);
    const quint64 generation = m_signInGeneration;
    setBusy(true);
    setMessage(std::nullopt);

    std::optional<LoginResponse> answer;
    std::optional<QString> failure;
    try {
        QCoro::Task<LoginResponse> call = authenticate(Server::production, m_username, m_password);
        answer = co_await call;
    } catch (const UserFacingError &error) {
        failure = error.message();
    }
    // If the model was destroyed during the await, no member is touched.
    if (!self)
        co_return;
    // If signOut ran meanwhile, the answer is discarded, but busy is still cleared below.
    if (generation == m_signInGeneration) {
        if (failure)
            setMessage(failure);
        else if (isAdministrator(answer->user.id))
            setPendingAdminLogin(answer);
        else {
            QCoro::Task<> completing = completeSignIn(*answer, Server::production);
            co_await completing;
        }
    }
    if (!self)
        co_return;
    setBusy(false);
    // The password survives while a server choice is pending, because chooseServer logs in again
    // with it.
    if (!m_pendingAdminLogin)
        setPassword(QString());
}

// Production reuses the parked answer without a new request; any other server needs a fresh login
// with the same credentials.
QCoro::Task<> StudioModel::chooseServer(Server server) {
    if (m_busy || !m_pendingAdminLogin)
        co_return;
    QPointer<StudioModel> self(this);
    const quint64 generation = m_signInGeneration;
    setBusy(true);
    setMessage(std::nullopt);

    LoginResponse answer = *m_pendingAdminLogin;
    if (server != Server::production) {
        std::optional<QString> failure;
        try {
            QCoro::Task<LoginResponse> call = authenticate(server, m_username, m_password);
            answer = co_await call;
        } catch (const UserFacingError &error) {
            failure = error.message();
        }
        if (!self)
            co_return;
        if (generation != m_signInGeneration) {
            setBusy(false);
            co_return;
        }
        if (failure) {
            setMessage(failure);
            setBusy(false);
            co_return;
        }
    }
    // The chosen server's account must be the administrator too. If not, the parked login stays,
    // so another server can still be chosen.
    if (!isAdministrator(answer.user.id)) {
        setMessage(APIError::status(403).message());
        setBusy(false);
        co_return;
    }
    setPendingAdminLogin(std::nullopt);
    setPassword(QString());
    QCoro::Task<> completing = completeSignIn(answer, server);
    co_await completing;
    if (self)
        setBusy(false);
}

// Refused while a login request is in flight.
void StudioModel::cancelServerChoice() {
    if (m_busy)
        return;
    setPendingAdminLogin(std::nullopt);
    setPassword(QString());
    setMessage(std::nullopt);
}

// Precondition failures, including switching to the current server, throw 403 before busy is set.
// Login errors are rethrown to the caller once busy is cleared.
QCoro::Task<> StudioModel::switchServer(Server target, QString login, QString password) {
    if (m_busy || target == m_server || !m_account || !isAdministrator(m_account->id))
        throw APIError::status(403);
    QPointer<StudioModel> self(this);
    const quint64 generation = m_signInGeneration;
    setBusy(true);

    std::optional<LoginResponse> answer;
    std::exception_ptr failure;
    try {
        QCoro::Task<LoginResponse> call = authenticate(target, login, std::move(password));
        answer = co_await call;
    } catch (const UserFacingError &) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != m_signInGeneration) { // signed out meanwhile: the answer is stale
        setBusy(false);
        co_return;
    }
    if (failure) {
        setBusy(false);
        std::rethrow_exception(failure);
    }
    if (!isAdministrator(answer->user.id)) {
        setBusy(false);
        throw APIError::status(403);
    }

    // The old server's shows and selection are cleared before the new session loads its own.
    setUsername(login);
    setShows({});
    setSelectedShowID(std::nullopt);
    setMessage(std::nullopt);
    QCoro::Task<> completing = completeSignIn(*answer, target);
    co_await completing;
    if (self)
        setBusy(false);
}

// The session state is set first, then the keyring is brought in line. A different previously
// remembered server loses its token, and the remembered server key is cleared. It is written back
// only after a successful save, so a failed save leaves no server remembered.
QCoro::Task<> StudioModel::completeSignIn(LoginResponse answer, Server server) {
    QPointer<StudioModel> self(this);
    const quint64 generation = m_signInGeneration;
    const auto stale = [&] { return !self || generation != m_signInGeneration; };

    setServer(server);
    setToken(answer.token);
    setAccount(answer.user);

    const std::optional<Server> previous = rememberedServer();
    if (previous && *previous != server) {
        QCoro::Task<> removing = m_vault.remove(*previous);
        co_await removing;
        if (stale())
            co_return;
    }
    m_defaults.remove(rememberedServerKey);

    if (m_rememberSession) {
        std::optional<QString> failure;
        try {
            QCoro::Task<> saving = m_vault.save(answer.token, server);
            co_await saving;
        } catch (const UserFacingError &error) {
            failure = error.message();
        }
        if (stale())
            co_return;
        // A failed save only shows a message; the session continues and the shows still load.
        if (failure) {
            setMessage(failure);
        } else {
            m_defaults.setString(rememberedServerKey, BackendClient::rawValue(server));
            m_defaults.setString(rememberedEmailKey, answer.user.email);
        }
    } else {
        QCoro::Task<> removing = m_vault.remove(server);
        co_await removing;
        if (stale())
            co_return;
        m_defaults.remove(rememberedEmailKey);
    }
    QCoro::Task<> refreshing = refreshShows();
    co_await refreshing;
}

// The remembered server is read before the guard. Both the stale check and ownedByNewSession
// compare against it after each await.
QCoro::Task<> StudioModel::restore() {
    const Server remembered = rememberedServer().value_or(Server::production);
    if (m_account || m_busy || m_pendingAdminLogin)
        co_return;
    QPointer<StudioModel> self(this);
    const quint64 generation = m_signInGeneration;
    const auto stale = [&] { return !self || generation != m_signInGeneration; };
    // A session signed in since on the same server owns that item now, remembered or not.
    const auto ownedByNewSession = [&] { return m_account && m_server == remembered; };

    QCoro::Task<std::optional<QString>> reading = m_vault.read(remembered);
    const std::optional<QString> stored = co_await reading;
    // With no stored token, there is nothing to restore.
    if (!self || !stored)
        co_return;
    if (stale()) {
        // Signed out while the keyring answered: the token must not outlive the session.
        if (!ownedByNewSession()) {
            QCoro::Task<> removing = m_vault.remove(remembered);
            co_await removing;
        }
        co_return;
    }
    // The keyring may have answered late: start only if nothing else did meanwhile.
    if (m_account || m_busy || m_pendingAdminLogin)
        co_return;
    setBusy(true);

    std::optional<MeResponse> answer;
    std::optional<QString> failure;
    bool rejected = false;
    try {
        const BackendClient client(remembered);
        QCoro::Task<MeResponse> call = client.me(*stored);
        answer = co_await call;
        if (!answer->ok)
            throw APIError::invalidResponse();
        // A token for a server other than production is accepted only for the administrator.
        if (remembered != Server::production && !isAdministrator(answer->user.id))
            throw APIError::status(403);
    } catch (const UserFacingError &error) {
        failure = error.message();
        rejected = isRejection(error);
    }
    if (!self)
        co_return;
    if (stale()) {
        // Signed out while waiting: never sign in again behind the host's back, and
        // forget this token too (sign-out only removed the item of the current server).
        if (!ownedByNewSession()) {
            QCoro::Task<> removing = m_vault.remove(remembered);
            co_await removing;
        }
        if (self)
            setBusy(false);
        co_return;
    }
    // Only a rejected token is deleted along with the remembered server; other failures keep both
    // for a later restore.
    if (failure) {
        if (rejected) {
            QCoro::Task<> removing = m_vault.remove(remembered);
            co_await removing;
            if (!self)
                co_return;
            m_defaults.remove(rememberedServerKey);
        }
        // After the removal await, the message is shown only if this flow is still current.
        if (!stale())
            setMessage(failure);
        setBusy(false);
        co_return;
    }

    setServer(remembered);
    setToken(*stored);
    setAccount(answer->user);
    // A stored token means the session was remembered, so the checkbox is set to match.
    setRememberSession(true);
    QCoro::Task<> refreshing = refreshShows();
    co_await refreshing;
    if (self)
        setBusy(false);
}

// Each call takes a new request number and a token snapshot. The answer is applied only if no
// later request started and the token is unchanged.
QCoro::Task<> StudioModel::refreshShows() {
    if (!m_token || m_token->isEmpty())
        co_return;
    const qint64 number = ++m_showsRequest;
    const QString token = *m_token;
    QPointer<StudioModel> self(this);

    std::optional<ShowsResponse> answer;
    std::optional<QString> failure;
    try {
        const BackendClient client(m_server);
        QCoro::Task<ShowsResponse> call = client.hostShows(token);
        answer = co_await call;
    } catch (const UserFacingError &error) {
        failure = error.message();
    }
    if (!self || !m_token || m_token->isEmpty() || *m_token != token || m_showsRequest != number)
        co_return;
    if (!failure && !answer->ok)
        failure = APIError::invalidResponse().message();
    if (failure) {
        setMessage(failure);
        co_return;
    }
    applyShows(answer->shows);
}

void StudioModel::applyShows(const QList<HostShow> &answer) {
    // First of each id, then a stable sort by title in Unicode scalar order after NFC:
    // case-sensitive and independent of the locale.
    QSet<qint64> seen;
    std::vector<std::pair<QList<uint>, HostShow>> keyed;
    for (const HostShow &show : answer) {
        if (seen.contains(show.id))
            continue;
        seen.insert(show.id);
        keyed.emplace_back(show.title.normalized(QString::NormalizationForm_C).toUcs4(), show);
    }
    // Comparing scalar values puts uppercase before lowercase: titles b, B and a sort as B, a, b.
    // Equal titles keep the server's order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                            b.first.end());
    });
    QList<HostShow> shows;
    shows.reserve(qsizetype(keyed.size()));
    for (auto &entry : keyed)
        shows.append(std::move(entry.second));
    setShows(shows);

    // The selection survives if its show is still listed; otherwise it moves to the first show, or
    // to none when the list is empty.
    const bool stillListed = std::any_of(shows.begin(), shows.end(), [&](const HostShow &show) {
        return m_selectedShowID == show.id;
    });
    if (!stillListed)
        setSelectedShowID(shows.isEmpty() ? std::nullopt : std::optional(shows.front().id));
}

// Raising the generation first makes every flow still awaiting stale. The keyring removal is not
// awaited.
void StudioModel::signOut() {
    ++m_signInGeneration;
    // The keyring runs its requests in order, so this removal follows any save in flight.
    m_vault.remove(m_server);
    m_defaults.remove(rememberedServerKey);
    setServer(Server::production);
    setToken(std::nullopt);
    setAccount(std::nullopt);
    setShows({});
    setSelectedShowID(std::nullopt);
    setPassword(QString());
    setMessage(std::nullopt);
}

void StudioModel::setServer(Server value) {
    if (m_server == value)
        return;
    m_server = value;
    emit serverChanged();
}

void StudioModel::setUsername(const QString &value) {
    if (m_username == value)
        return;
    m_username = value;
    emit usernameChanged();
}

void StudioModel::setPassword(const QString &value) {
    if (m_password == value)
        return;
    m_password = value;
    emit passwordChanged();
}

void StudioModel::setRememberSession(bool value) {
    if (m_rememberSession == value)
        return;
    m_rememberSession = value;
    emit rememberSessionChanged();
}

void StudioModel::setSelectedShowID(std::optional<qint64> value) {
    if (m_selectedShowID == value)
        return;
    m_selectedShowID = value;
    emit selectedShowIDChanged();
}

void StudioModel::setMessage(const std::optional<QString> &value) {
    if (m_message == value)
        return;
    m_message = value;
    emit messageChanged();
}

void StudioModel::setToken(const std::optional<QString> &value) {
    if (m_token == value)
        return;
    m_token = value;
    emit tokenChanged();
}

void StudioModel::setAccount(const std::optional<Account> &value) {
    // Account is always notified, even when the value is unchanged.
    m_account = value; // every write notifies
    emit accountChanged();
}

void StudioModel::setShows(const QList<HostShow> &value) {
    if (m_shows == value)
        return;
    m_shows = value;
    emit showsChanged();
}

void StudioModel::setBusy(bool value) {
    if (m_busy == value)
        return;
    m_busy = value;
    emit busyChanged();
}

void StudioModel::setPendingAdminLogin(std::optional<LoginResponse> value) {
    m_pendingAdminLogin = std::move(value); // every write notifies
    emit awaitingServerChoiceChanged();
}
