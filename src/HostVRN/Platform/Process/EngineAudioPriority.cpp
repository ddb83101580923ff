/*
 * Finds the threads of the web engine's child processes that carry audio and raises them to
 * real-time round-robin, on a background thread that rescans /proc every intervalMs. Each scan
 * lists the processes in /proc and keeps those that have the engine's short name and descend from
 * this process. It then reads their threads' short names and passes each audio thread not handled
 * yet to raise(). raise() tries, in order: already real-time, a direct sched_setscheduler, a retry
 * within our RLIMIT_RTPRIO, then the RealtimeKit D-Bus service. m_done and the two counters are
 * shared under m_mutex between the scan thread and callers of raised() and refused(); the
 * destructor stops and joins the thread.
 */
#include "Platform/Process/EngineAudioPriority.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(engineAudioLog, "com.varnow.host.PageAudio", QtWarningMsg)

namespace {

// A single read of at most 1024 bytes; a file that cannot be opened or read comes back empty.
std::string readSmallFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::array<char, 1024> buffer{};
    const ssize_t size = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    return size > 0 ? std::string(buffer.data(), size_t(size)) : std::string();
}

// The kernel's short name and the parent pid of one process, from its stat file.
struct ProcStat {
    std::string name;
    int64_t parent = 0;
};

// "pid (comm) state ppid ...": comm may hold blanks and parentheses.
std::optional<ProcStat> readStat(const std::string &path) {
    const std::string stat = readSmallFile(path);
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    // The parent pid starts four characters after the last ')', past ") S ": for "42 (a) b) S 7"
    // the name is "a) b" and the parent is 7. A file with no parentheses, or one too short to
    // reach the parent, gives nullopt.
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 4 >= stat.size())
        return std::nullopt;
    ProcStat result;
    result.name = stat.substr(open + 1, close - open - 1);
    result.parent = std::strtoll(stat.c_str() + close + 4, nullptr, 10);
    return result;
}

// Collects the entry names that are whole positive numbers, in readdir order: "1234" counts, while
// ".", "self" and "12ab" do not. A folder that cannot be opened, such as that of a process that
// just ended, gives none.
std::vector<int64_t> numberedEntries(const std::string &folder) {
    std::vector<int64_t> numbers;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return numbers;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long long number = std::strtoll(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number > 0)
            numbers.push_back(number);
    }
    ::closedir(dir);
    return numbers;
}

// sched_getscheduler reports SCHED_RESET_ON_FORK or-ed into the policy, so the flag is masked off
// before comparing.
bool realTime(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// SCHED_RESET_ON_FORK keeps processes and threads created by the raised thread from inheriting the
// real-time policy.
bool setRoundRobin(int64_t tid, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return ::sched_setscheduler(pid_t(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

const QString rtkitService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString rtkitPath = QStringLiteral("/org/freedesktop/RealtimeKit1");

// Reads one RealtimeKit property through org.freedesktop.DBus.Properties.Get, blocking for up to
// 2000 ms. An error reply, a reply without arguments, or a value that is not a number gives
// nullopt.
std::optional<qlonglong> rtkitProperty(QDBusConnection &bus, const QString &name) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        rtkitService, rtkitPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << rtkitService << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const qlonglong value =
        reply.arguments().first().value<QDBusVariant>().variant().toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

bool EngineAudioPriority::carriesAudio(std::string_view threadName) {
    // The engine's audio device threads (render and capture, names cut to 15 characters by
    // the kernel), its audio worklets, and the sound-server client loop of its audio service.
    static constexpr std::string_view prefixes[] = {"AudioOutputDevi", "AudioInputDevic",
                                                    "AudioWorklet", "threaded-ml"};
    // A prefix match on the short name: "AudioWorklet" also covers "AudioWorklet 2", and an empty
    // name matches nothing.
    return std::any_of(std::begin(prefixes), std::end(prefixes), [&](std::string_view prefix) {
        return threadName.substr(0, prefix.size()) == prefix;
    });
}

EngineAudioPriority::EngineAudioPriority(Options options) : m_options(std::move(options)) {
    // The thread is started in the body, after m_options and the other members are in place,
    // because run() reads them at once.
    m_thread = std::thread([this] { run(); });
}

EngineAudioPriority::~EngineAudioPriority() {
    {
        std::lock_guard lock(m_mutex);
        // m_stopping is set under the mutex before the notify, so run() cannot test it and then
        // miss the wakeup; join() waits for any scan in progress.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void EngineAudioPriority::ensureRunning() {
    // Stopped with the application object, before the D-Bus connection and Qt go.
    static EngineAudioPriority *shared = nullptr;
    if (shared)
        return;
    // The first call creates the instance with default options; later calls find it and return.
    shared = new EngineAudioPriority(Options{});
    qAddPostRoutine([] {
        delete shared;
        shared = nullptr;
    });
}

int EngineAudioPriority::raised() const {
    // Locked because the scan thread updates the counters.
    std::lock_guard lock(m_mutex);
    return m_raised;
}

int EngineAudioPriority::refused() const {
    std::lock_guard lock(m_mutex);
    return m_refused;
}

void EngineAudioPriority::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // The lock is dropped during scan(), so raised(), refused() and the destructor are not
        // held up by a slow /proc walk or a D-Bus call. wait_for's predicate ends the wait early
        // once m_stopping is set.
        lock.unlock();
        scan();
        lock.lock();
        m_wake.wait_for(lock, std::chrono::milliseconds(m_options.intervalMs),
                        [this] { return m_stopping; });
    }
}

void EngineAudioPriority::scan() {
    std::map<int64_t, ProcStat> processes;
    // A process that ends between the listing and the reading of its stat is left out.
    for (const int64_t pid : numberedEntries("/proc")) {
        if (auto stat = readStat("/proc/" + std::to_string(pid) + "/stat"))
            processes.emplace(pid, std::move(*stat));
    }
    // Our descendants: walk up from each process to us.
    const int64_t self = ::getpid();
    std::vector<int64_t> engine;
    for (const auto &[pid, stat] : processes) {
        if (stat.name != m_options.processName)
            continue;
        int64_t at = stat.parent;
        // Walks up at most 64 parents and stops at init (1), at a parent missing from the map (0),
        // or at us. Example: engine 900 has parent 850, another engine process, whose parent is us
        // at 800; the walk reaches 800, so 900 is kept. An engine process of another application
        // ends at 1.
        for (int depth = 0; depth < 64 && at > 1 && at != self; ++depth) {
            const auto parent = processes.find(at);
            at = parent == processes.end() ? 0 : parent->second.parent;
        }
        if (at == self)
            engine.push_back(pid);
    }
    std::set<int64_t> alive;
    for (const int64_t pid : engine) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const int64_t tid : numberedEntries(tasks)) {
            alive.insert(tid);
            {
                std::lock_guard lock(m_mutex);
                // A thread already raised or refused is not tried again.
                if (m_done.count(tid))
                    continue;
            }
            std::string name = readSmallFile(tasks + "/" + std::to_string(tid) + "/comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            // A thread without an audio name is not put in m_done, so it is read again at each
            // scan; a thread that takes an audio name later is still caught.
            if (!carriesAudio(name))
                continue;
            // raise() runs outside the lock, and either outcome puts the thread in m_done. Only
            // the first refusal is logged, so repeated refusals do not fill the log.
            const bool ok = raise(pid, tid);
            std::lock_guard lock(m_mutex);
            m_done.insert(tid);
            if (ok) {
                ++m_raised;
                qCInfo(engineAudioLog,
                       "the engine's audio thread %s (process %lld, thread %lld) "
                       "runs at real-time priority",
                       name.c_str(), static_cast<long long>(pid), static_cast<long long>(tid));
            } else {
                ++m_refused;
                if (!m_refusalLogged) {
                    m_refusalLogged = true;
                    qCWarning(engineAudioLog,
                              "the system refused real-time priority to the engine's audio "
                              "thread %s: a page's audio runs at normal priority, and on a busy "
                              "computer it may come late",
                              name.c_str());
                }
            }
        }
    }
    // Thread ids are reused once their threads end.
    std::lock_guard lock(m_mutex);
    // Keeps in m_done only the thread ids seen in this scan, so a reused id is judged afresh.
    for (auto it = m_done.begin(); it != m_done.end();)
        it = alive.count(*it) ? std::next(it) : m_done.erase(it);
}

bool EngineAudioPriority::raise(int64_t pid, int64_t tid) {
    // Tries each way in turn and stops at the first success. A thread that ended or cannot be read
    // (policy < 0) counts as refused.
    const int policy = ::sched_getscheduler(pid_t(tid));
    if (policy < 0)
        return false;
    if (realTime(policy))
        return true; // the engine raised it itself
    if (setRoundRobin(tid, m_options.priority))
        return true;
    // Within our own limit (the engine's processes inherit it).
    rlimit limit{};
    // Example: with priority 10 and an RLIMIT_RTPRIO soft limit of 5, the retry asks for 5. A
    // limit of 0 skips the retry, and an unlimited limit is first cut to 99, which leaves the
    // requested 10.
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        setRoundRobin(tid,
                      std::min<int>(m_options.priority, int(std::min<rlim_t>(limit.rlim_cur, 99)))))
        return true;
    return askService(pid, tid);
}

// The desktop's real-time service grants a user's thread real-time priority within its own
// bounds, only to a process whose real-time run time is limited (a runaway thread then gets
// a signal instead of taking the machine).
bool EngineAudioPriority::askService(int64_t pid, int64_t tid) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    const std::optional<qlonglong> maxPriority =
        rtkitProperty(bus, QStringLiteral("MaxRealtimePriority"));
    const std::optional<qlonglong> maxRunTime = rtkitProperty(bus, QStringLiteral("RTTimeUSecMax"));
    // Both properties must be readable and at least 1; otherwise the service is not asked.
    if (!maxPriority || *maxPriority < 1 || !maxRunTime || *maxRunTime < 1)
        return false;
    rlimit runTime{};
    if (::prlimit(pid_t(pid), RLIMIT_RTTIME, nullptr, &runTime) != 0)
        return false;
    // When the engine process's RLIMIT_RTTIME hard limit is infinite or above RTTimeUSecMax, both
    // the soft and the hard limit are set to that maximum. Example: an infinite limit with a
    // maximum of 200000 becomes 200000 µs for both. A failure to read or set the limit means
    // refusal.
    if (runTime.rlim_max == RLIM_INFINITY || runTime.rlim_max > rlim_t(*maxRunTime)) {
        runTime.rlim_cur = runTime.rlim_max = rlim_t(*maxRunTime);
        if (::prlimit(pid_t(pid), RLIMIT_RTTIME, &runTime, nullptr) != 0)
            return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(rtkitService, rtkitPath, rtkitService,
                                                       QStringLiteral("MakeThreadRealtimeWithPID"));
    // The priority asked for is m_options.priority capped at MaxRealtimePriority: 10 against a
    // maximum of 20 asks for 10, and against 5 asks for 5. Success is a normal reply within 2000
    // ms.
    call << qulonglong(pid) << qulonglong(tid)
         << uint(std::min<qlonglong>(m_options.priority, *maxPriority));
    return bus.call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
}
