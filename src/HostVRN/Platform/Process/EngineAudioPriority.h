#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

// The web engine renders a page's audio, and hands it to the sound server, on threads of
// its own child processes. From inside its sandbox it cannot raise them, so they run at
// normal priority and, on a busy computer, wait behind every busy process: the page's audio
// then comes late, its tracks' timestamps stepping ahead of its samples. This raises those
// threads (of our own descendants only, by their names) to real-time round-robin at a
// priority below the sound server's, as the system grants it to an audio client: directly
// where our limits allow it, otherwise through the desktop's real-time service. It looks
// for new ones every second on a thread of its own; a thread the system refused is not
// asked again.
class EngineAudioPriority {
public:
    struct Options {
        // The kernel's short name of the engine's processes.
        std::string processName = "QtWebEngineProc";
        int priority = 10;
        int intervalMs = 1000;
    };

    // Whether a thread of that short name carries audio that must keep time.
    static bool carriesAudio(std::string_view threadName);

    // Starts watching our descendants.
    explicit EngineAudioPriority(Options options);
    ~EngineAudioPriority();
    EngineAudioPriority(const EngineAudioPriority &) = delete;
    EngineAudioPriority &operator=(const EngineAudioPriority &) = delete;

    // The one the application's pages share, started with the first page (main thread),
    // stopped as the application object goes.
    static void ensureRunning();

    // Threads raised so far, and refused.
    int raised() const;
    int refused() const;

private:
    void run();
    void scan();
    bool raise(int64_t pid, int64_t tid);
    bool askService(int64_t pid, int64_t tid);

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::set<int64_t> m_done; // threads raised or refused
    int m_raised = 0;
    int m_refused = 0;
    bool m_refusalLogged = false;
    std::thread m_thread;
};
