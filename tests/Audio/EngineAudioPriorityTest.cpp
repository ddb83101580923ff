// The engine's audio threads are raised to real-time priority: only in our own descendants
// of the engine's name, and only the threads that carry audio.
#include "Platform/Process/EngineAudioPriority.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int g_report = -1; // where each process's threads tell their ids
int g_hold = -1;   // closed when they may end

void holdOn() {
    char byte;
    while (read(g_hold, &byte, 1) > 0) {
    }
}

void *namedThread(void *name) {
    prctl(PR_SET_NAME, name);
    const int64_t tid = syscall(SYS_gettid);
    [[maybe_unused]] const ssize_t written = write(g_report, &tid, sizeof tid);
    holdOn();
    return nullptr;
}

// In a forked process: takes the process name, starts the named threads, waits.
[[noreturn]] void becomeProcess(const char *processName, std::vector<const char *> threads) {
    prctl(PR_SET_NAME, processName);
    for (const char *name : threads) {
        pthread_t thread;
        pthread_create(&thread, nullptr, namedThread, const_cast<char *>(name));
    }
    holdOn();
    _exit(0);
}

int policyOf(int64_t tid) {
    return sched_getscheduler(pid_t(tid)) & ~SCHED_RESET_ON_FORK;
}

TEST(EngineAudioPriority, KnowsTheEnginesAudioThreadsByName) {
    struct Case {
        const char *name;
        bool audio;
    };
    const Case cases[] = {
        {"AudioOutputDevi", true}, {"AudioInputDevic", true},
        {"AudioWorklet th", true}, {"threaded-ml", true},
        {"Compositor", false},     {"DedicatedWorker", false},
        {"Audio", false},          {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EngineAudioPriority::carriesAudio(c.name), c.audio) << c.name;
}

TEST(EngineAudioPriority, RaisesTheAudioThreadsOfOurEngineProcessesOnly) {
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    if (geteuid() != 0 && limit.rlim_cur == 0)
        GTEST_SKIP() << "this user may not set real-time priority directly";
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    g_report = report[1];
    g_hold = hold[0];
    std::vector<pid_t> children;
    const auto spawn = [&](auto body) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            body();
        }
        children.push_back(pid);
    };
    // An engine process with an audio thread and another; its own child, with the sound
    // server's client loop; an engine-named process that is no longer ours (its parent
    // ended, so it was handed on); and another program's audio thread.
    spawn([] {
        if (fork() == 0)
            becomeProcess("enginechild", {"threaded-ml"});
        becomeProcess("enginechild", {"AudioOutputDevi", "Compositor"});
    });
    spawn([] {
        if (fork() == 0)
            becomeProcess("enginechild", {"AudioInputDevic"});
        _exit(0);
    });
    spawn([] { becomeProcess("otherchild", {"AudioOutputDevi"}); });
    close(report[1]);
    close(hold[0]);
    waitpid(children[1], nullptr, 0); // the one that handed its child on

    // Which process each thread id belongs to tells nothing here: read them by name.
    std::vector<int64_t> tids(5);
    for (int64_t &tid : tids)
        ASSERT_EQ(read(report[0], &tid, sizeof tid), ssize_t(sizeof tid));
    const auto named = [&](const char *name) {
        std::vector<int64_t> found;
        for (int64_t tid : tids) {
            char path[64], comm[32] = {};
            std::snprintf(path, sizeof path, "/proc/%lld/comm", static_cast<long long>(tid));
            if (FILE *file = std::fopen(path, "r")) {
                if (std::fgets(comm, sizeof comm, file))
                    comm[std::strcspn(comm, "\n")] = '\0';
                std::fclose(file);
            }
            if (std::strcmp(comm, name) == 0)
                found.push_back(tid);
        }
        return found;
    };

    {
        EngineAudioPriority priority({"enginechild", 10, 20});
        for (int i = 0; i < 250 && priority.raised() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(priority.raised(), 2);
        EXPECT_EQ(priority.refused(), 0);
        for (int64_t tid : named("threaded-ml"))
            EXPECT_EQ(policyOf(tid), SCHED_RR) << "the child's child";
        for (int64_t tid : named("Compositor"))
            EXPECT_EQ(policyOf(tid), SCHED_OTHER);
        for (int64_t tid : named("AudioInputDevic"))
            EXPECT_EQ(policyOf(tid), SCHED_OTHER) << "a process no longer ours";
        size_t raisedOutputs = 0;
        for (int64_t tid : named("AudioOutputDevi"))
            raisedOutputs += policyOf(tid) == SCHED_RR;
        EXPECT_EQ(raisedOutputs, 1u) << "the engine's, not the other program's";
        sched_param param{};
        for (int64_t tid : named("threaded-ml")) {
            sched_getparam(pid_t(tid), &param);
            EXPECT_EQ(param.sched_priority, 10);
        }
    }
    close(hold[1]);
    for (pid_t child : children)
        waitpid(child, nullptr, 0);
    close(report[0]);
}

} // namespace
