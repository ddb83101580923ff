#pragma once

#include "Models/MainThreadTimers.h"
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "ProfanityClipMode.h"
#include "ProgramDelay.h"
#include "Services/NativeProgramAudio.h"
#include "VRNMediaTimeline.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

// A show in simulated time, as hard as a real one: speakers whose listed words (up to 1.5 s,
// at random times) are loud runs in their audio; the microphone delivered in 10 ms buffers
// and the pages in 4,096-sample blocks that arrive 85 ms or more after their first sample,
// with page stalls of 0.3 to 1 s; a recognizer that hears those runs (a run cut off by the
// buffer or by audio not yet arrived is missed, or heard in part) and takes a fixed cost
// per call plus `realTimeFactor` seconds of the fake host clock per second of audio;
// dumps, a delay change and settings changes where the plan asks; and an output that
// renders the delayed program as the clock moves. Tells which listed words went out
// unbleeped. Owns its fake clock: never inside a fixture that installs another.
class SimulatedShow {
    // First: the engine below uses them until it is gone.
    ScopedFakeHostClock m_clock{1000.0};
    FakeMainThreadTimers m_timers{m_clock.clock};
    std::shared_ptr<FakeSpeechEngine> m_speech = std::make_shared<FakeSpeechEngine>();

public:
    // Who is on the air: the host with a caller on the host line, or a video call of the
    // local host and `participants` remote guests.
    struct Segment {
        double from = 0; // seconds after program audio starts
        double until = 0;
        int participants = -1; // -1: host and caller, no video call
    };
    struct Plan {
        double realTimeFactor = 0.1;
        // Seconds every recognition costs on top of the factor's share.
        double callCost = 0.04;
        bool captions = false;
        double delay = 5;
        std::vector<Segment> segments;
        // Seconds after the start at which the host switches the filter on (until then no
        // transcription runs); none: on from the start.
        std::optional<double> filterOnAt;
        unsigned seed = 1;
        // Long words (1.2 to 1.5 s) back to back on every speaker at once, so that some fall
        // at the worst place for the windows; otherwise one word at a time, 0.2 to 1.5 s.
        bool dense = false;
        // A word cut off at a buffer's edge is heard as the part inside (else missed).
        bool fragments = false;
        // Each page stalls for 0.3 to 1 s about this often (seconds; 0: never).
        double stallEvery = 6;
        // The host dumps a source at these seconds after the start.
        std::vector<std::pair<double, uint32_t>> dumps = {};
        // The host picks this delay at this many seconds after the start.
        std::optional<std::pair<double, double>> delayChange = std::nullopt;
        // The host changes a setting that leaves the filtered sources as they are this often
        // (seconds; 0: never): captions when the plan has them, else the pixelation.
        double settingsEvery = 0;
    };
    struct Word {
        uint32_t source = 0;
        double start = 0; // host-clock seconds
        double end = 0;
    };

    static constexpr double T = 1000.0;
    static constexpr float speech = 0.05f;
    static constexpr float listed = 0.5f;

    explicit SimulatedShow(Plan plan) : m_plan(std::move(plan)) {
        defaults->setBoolean(ProgramTranscription::filterProfanityKey, !m_plan.filterOnAt);
        defaults->setString(ProgramTranscription::censorTargetKey, QStringLiteral("Everyone"));
        defaults->setString(ProgramTranscription::clipModeKey, QStringLiteral("Entire words"));
        defaults->setBoolean(ProgramTranscription::liveTranscriptionKey,
                             m_plan.captions && !m_plan.filterOnAt);
        defaults->setNumber("program.delaySeconds", m_plan.delay);
        m_speech->loudWord = QStringLiteral("shit");
        m_speech->clock = &m_clock.clock;
        m_speech->realTimeFactor = m_plan.realTimeFactor;
        m_speech->costPerCall = m_plan.callCost;
        m_speech->hearFragments = m_plan.fragments;
        m_speech->clockMoved = [this] { keepUp(m_clock.clock.now()); };
        engine = makeProgramEngine(*defaults, std::make_shared<InMemoryAudioSystem>(), nullptr,
                                   m_speech, m_timers);
        engine->setBeep(false); // silence: an unbleeped word stands out in the output
        placeWords();
        writeScript();
        planDeliveries();
    }
    ~SimulatedShow() {
        if (engine->audioRunning())
            QCoro::waitFor(engine->stopAudio());
    }

    // Runs the show until its last words have aired; false when the worker stalled.
    bool run() {
        QCoro::waitFor(engine->startAudio(std::nullopt, true));
        m_rendered = ProgramDelay::truncatedFrames<uint64_t>(T);
        for (const char *id : {"host", "ann", "bob"})
            touch(id, T);
        const double until = T + m_plan.segments.back().until + longestDelay() + 1;
        while (m_clock.clock.now() < until) {
            if (!waitForSleep())
                return false;
            const double now = m_clock.clock.now();
            if (stage(now))
                continue; // a new worker: wait for its first pass
            if (m_speech->transcriptions.load() != m_recognized) {
                m_recognized = m_speech->transcriptions.load();
                m_sleeps.push_back(now);
            }
            double due = std::min(m_timers.nextDue(), nextEvent());
            if (m_plan.filterOnAt && !transcription().filterProfanity())
                due = std::min(due, T + *m_plan.filterOnAt);
            keepUp(due);
            m_timers.advanceTo(due);
        }
        return true;
    }

    // Moves the moment the filter is switched on (it starts off when the plan has one).
    void switchFilterOnAt(double seconds) { m_plan.filterOnAt = seconds; }
    // The listed words that must be off the air: all of them, or with the filter switched on
    // during the show those begun at most 3.5 s before (older than the 3 s a detection
    // window spans, early enough for the first detection to finish before they air).
    std::vector<Word> required() const {
        std::vector<Word> result;
        const double from = m_plan.filterOnAt ? T + *m_plan.filterOnAt - 3.5 : T;
        for (const Word &word : m_words) {
            if (word.start >= from)
                result.push_back(word);
        }
        return result;
    }
    // The required words some of whose audio went out.
    std::vector<Word> aired() const {
        std::vector<Word> result;
        for (const Word &word : required()) {
            if (loudestAired(word) > FakeSpeechEngine::loudLevel)
                result.push_back(word);
        }
        return result;
    }
    // The mean time from the end of one pass to the end of the next over the show's second
    // half.
    double meanPeriod() const {
        const size_t half = m_sleeps.size() / 2;
        if (m_sleeps.size() < half + 2)
            return 0;
        return (m_sleeps.back() - m_sleeps[half]) / double(m_sleeps.size() - 1 - half);
    }
    ProgramTranscription &transcription() const {
        return *static_cast<ProgramTranscription *>(engine->transcription());
    }
    const std::vector<Word> &words() const { return m_words; }

    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<ProgramMediaEngine> engine;

private:
    struct Participant {
        const char *id;
        uint32_t source;
        int order; // the segment's participant count must exceed it
    };
    static constexpr Participant participants[] = {{"host", 0, -1}, {"ann", 3, 0}, {"bob", 4, 1}};

    // The sources on the air at a time, and whether a video call is open.
    std::vector<uint32_t> speakers(const Segment &segment) const {
        if (segment.participants < 0)
            return {0, 2};
        std::vector<uint32_t> sources;
        for (const Participant &p : participants) {
            if (p.order < segment.participants)
                sources.push_back(p.source);
        }
        return sources;
    }
    const Segment *segmentAt(double t) const {
        for (const Segment &segment : m_plan.segments) {
            if (t >= T + segment.from && t < T + segment.until)
                return &segment;
        }
        return nullptr;
    }

    // Words one after another, never two at once, each on a random speaker of its segment,
    // clear of the segment's edges; or dense, every speaker on their own.
    void placeWords() {
        std::mt19937 random(m_plan.seed);
        std::uniform_real_distribution<double> gap(0.3, m_plan.dense ? 0.6 : 1.2);
        std::uniform_real_distribution<double> length(m_plan.dense ? 1.2 : 0.2, 1.5);
        for (const Segment &segment : m_plan.segments) {
            const std::vector<uint32_t> sources = speakers(segment);
            std::uniform_int_distribution<size_t> who(0, sources.size() - 1);
            for (size_t lane = 0; lane < (m_plan.dense ? sources.size() : 1); ++lane) {
                double t = T + segment.from + 2 + gap(random);
                while (true) {
                    const double end = t + length(random);
                    if (end > T + segment.until - 1.5)
                        break;
                    m_words.push_back(Word{sources[m_plan.dense ? lane : who(random)], t, end});
                    t = end + gap(random);
                }
            }
        }
        std::sort(m_words.begin(), m_words.end(),
                  [](const Word &a, const Word &b) { return a.start < b.start; });
    }

    void writeScript() {
        const auto frameOf = [](double t) { return ProgramDelay::truncatedFrames<size_t>(t - T); };
        const size_t frames = frameOf(T + m_plan.segments.back().until + 2);
        for (const uint32_t source : {0u, 2u, 3u, 4u})
            m_script[source].assign(frames, 0.0f);
        for (const Segment &segment : m_plan.segments) {
            for (const uint32_t source : speakers(segment))
                std::fill(m_script[source].begin() + frameOf(T + segment.from),
                          m_script[source].begin() + frameOf(T + segment.until), speech);
        }
        for (const Word &word : m_words)
            std::fill(m_script[word.source].begin() + frameOf(word.start),
                      m_script[word.source].begin() + frameOf(word.end), listed);
    }
    float level(uint32_t source, double t) const {
        const std::vector<float> &script = m_script.at(source);
        const auto frame = ProgramDelay::truncatedFrames<size_t>(t - T);
        return frame < script.size() ? script[frame] : 0.0f;
    }

    // One delivery of audio: the frames from `frame` (counted from T) that arrive together.
    struct Delivery {
        double arrival = 0;
        size_t frame = 0;
        uint32_t count = 0;
    };

    // The microphone in 10 ms buffers a moment after their last sample; each page in
    // 4,096-sample blocks 85 to 115 ms after their first, and during a stall not at all,
    // the blocks held back arriving together when it ends.
    void planDeliveries() {
        std::mt19937 random(m_plan.seed * 7919u + 17u);
        std::uniform_real_distribution<double> micLatency(0.0005, 0.003);
        std::uniform_real_distribution<double> pageLatency(0, 0.03);
        std::uniform_real_distribution<double> stallLength(0.3, 1.0);
        std::uniform_real_distribution<double> stallGap(0.5, 1.5);
        for (auto &[source, script] : m_script) {
            const bool page = source != 0;
            const size_t block = page ? 4096 : 480;
            std::vector<std::pair<double, double>> stalls;
            if (page && m_plan.stallEvery > 0) {
                for (double t = T + m_plan.stallEvery * stallGap(random);
                     t < T + double(script.size()) / ProgramDelay::sampleRate;) {
                    const double length = stallLength(random);
                    stalls.push_back({t, t + length});
                    t += length + m_plan.stallEvery * stallGap(random);
                }
            }
            double last = 0;
            for (size_t frame = 0; frame < script.size(); frame += block) {
                const auto count = uint32_t(std::min(block, script.size() - frame));
                double arrival = T +
                                 double(frame + (page ? block : count)) / ProgramDelay::sampleRate +
                                 (page ? pageLatency(random) : micLatency(random));
                for (const auto &[from, until] : stalls) {
                    if (arrival >= from && arrival < until)
                        arrival = until;
                }
                last = std::max(last, arrival);
                m_deliveries[source].push_back(Delivery{last, frame, count});
            }
        }
    }

    // Audio arrives as it was planned; the output renders up to the clock.
    void keepUp(double until) {
        writeUpTo(until);
        renderUpTo(until);
    }
    void writeUpTo(double until) {
        const uint64_t base = ProgramDelay::truncatedFrames<uint64_t>(T);
        for (auto &[source, deliveries] : m_deliveries) {
            size_t &next = m_delivered[source];
            const std::vector<float> &script = m_script[source];
            for (; next < deliveries.size() && deliveries[next].arrival <= until; ++next) {
                const Delivery &d = deliveries[next];
                VRNMediaTimelineWrite(engine->audio().timeline(), source, base + d.frame,
                                      script.data() + d.frame, d.count);
            }
        }
    }
    void renderUpTo(double until) {
        const uint64_t last = ProgramDelay::truncatedFrames<uint64_t>(until);
        float out[2 * 480];
        while (m_rendered < last) {
            const uint32_t count = uint32_t(std::min<uint64_t>(480, last - m_rendered));
            VRNMediaTimelineRenderOutput(engine->audio().timeline(), m_rendered, out, count);
            for (uint32_t i = 0; i < count; ++i)
                m_output.push_back(out[2 * i]);
            m_rendered += count;
        }
    }
    // Before the boundary the output plays the previous delay, from it on the next (a
    // shorter delay never airs what was captured in between).
    float loudestAired(const Word &word) const {
        const uint64_t base = ProgramDelay::truncatedFrames<uint64_t>(T);
        const auto previous = ProgramDelay::truncatedFrames<uint64_t>(m_plan.delay);
        const auto next = ProgramDelay::truncatedFrames<uint64_t>(
            m_plan.delayChange ? m_plan.delayChange->second : m_plan.delay);
        const uint64_t boundary = m_boundary ? ProgramDelay::roundedFrames(*m_boundary)
                                             : std::numeric_limits<uint64_t>::max();
        float loudest = 0;
        for (uint64_t f = ProgramDelay::truncatedFrames<uint64_t>(word.start) + 2;
             f + 2 < ProgramDelay::truncatedFrames<uint64_t>(word.end); ++f) {
            for (const uint64_t out : {f + previous, f + next}) {
                const bool plays = out == f + previous ? out < boundary : out >= boundary;
                if (plays && out - base < m_output.size())
                    loudest = std::max(loudest, std::fabs(m_output[out - base]));
            }
        }
        return loudest;
    }
    double longestDelay() const {
        return std::max(m_plan.delay, m_plan.delayChange ? m_plan.delayChange->second : 0.0);
    }

    // The page still sends a guest's audio: they count as heard. Their samples come by the
    // planned deliveries; this chunk's stamp is too old to be stored.
    void touch(const char *id, double) {
        for (const Participant &p : participants) {
            if (QLatin1String(id) != QLatin1String(p.id))
                continue;
            const float value = 0;
            QByteArray chunk(sizeof(float), Qt::Uninitialized);
            std::memcpy(chunk.data(), &value, sizeof(float));
            engine->videoParticipants().receive(id, id, p.source == 0, chunk, -1, engine->audio());
        }
    }

    // The next dump, delay change or settings change, in host time.
    double nextEvent() const {
        double next = std::numeric_limits<double>::infinity();
        if (m_dumped < m_plan.dumps.size())
            next = std::min(next, T + m_plan.dumps[m_dumped].first);
        if (m_plan.delayChange && !m_boundary)
            next = std::min(next, T + m_plan.delayChange->first);
        if (m_plan.settingsEvery > 0)
            next = std::min(next, T + m_plan.settingsEvery * double(m_settingsChanges + 1));
        return next;
    }

    // Dumps, the delay change and settings changes that are due. True when a setting
    // restarted the worker.
    bool hostActs(double now) {
        for (; m_dumped < m_plan.dumps.size() && now >= T + m_plan.dumps[m_dumped].first;
             ++m_dumped)
            engine->dump(false, m_plan.dumps[m_dumped].second);
        if (m_plan.delayChange && !m_boundary && now >= T + m_plan.delayChange->first) {
            engine->selectConsoleDelay(m_plan.delayChange->second);
            m_boundary = now + m_plan.delay;
        }
        if (m_plan.settingsEvery > 0 &&
            now >= T + m_plan.settingsEvery * double(m_settingsChanges + 1)) {
            ++m_settingsChanges;
            ProgramTranscription &t = transcription();
            if (m_plan.captions)
                t.setVideoCaptions(!t.videoCaptions());
            else
                t.setPixelateCaller(!t.pixelateCaller());
            t.update(*engine);
            return true;
        }
        return false;
    }

    // The show's state at a time: the call, the host line, the filter switch. True when it
    // restarted the worker.
    bool stage(double now) {
        const Segment *segment = segmentAt(now);
        const bool call = segment && segment->participants >= 0;
        if (engine->videoCallOpen() != call)
            engine->setVideoCallOpen(call);
        engine->setHostCallActive(!call);
        if (call) {
            for (const Participant &p : participants) {
                if (p.order < segment->participants)
                    touch(p.id, now);
            }
        }
        if (hostActs(now))
            return true;
        if (m_plan.filterOnAt && !transcription().filterProfanity() &&
            now >= T + *m_plan.filterOnAt) {
            transcription().setFilterMode(ProgramTranscription::FilterMode::audio, *engine);
            transcription().setLiveTranscription(m_plan.captions);
            transcription().update(*engine);
            return true;
        }
        return false;
    }

    // Until the worker sleeps between passes, or no worker runs.
    bool waitForSleep() {
        QElapsedTimer waited;
        waited.start();
        while (!transcription().workerPausing() && transcription().hasWorker()) {
            if (waited.elapsed() > 10000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return true;
    }

    Plan m_plan;
    std::vector<Word> m_words;
    // Each source's audio over the whole show, one sample per frame from T.
    std::map<uint32_t, std::vector<float>> m_script;
    std::map<uint32_t, std::vector<Delivery>> m_deliveries;
    std::map<uint32_t, size_t> m_delivered;
    size_t m_dumped = 0;
    int m_settingsChanges = 0;
    // When the delay change takes effect, once the host has asked for it.
    std::optional<double> m_boundary;
    uint64_t m_rendered = 0;
    std::vector<float> m_output;
    // When the worker went to sleep after a pass.
    std::vector<double> m_sleeps;
    int m_recognized = 0;
};
