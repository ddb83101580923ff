// The recognition worker checks every recognized word against the word list. The check
// should cost one normalization and one hash lookup, whatever the list's length: the
// normalization alone is the baseline, and the lookup over a list of 40 or 5,000 words
// should stay close to it.
#include "Models/ProfanityWordsList.h"
#include "Platform/Settings/UserDefaults.h"

#include <benchmark/benchmark.h>

namespace {

const QStringList recognized{QStringLiteral("Well,"),  QStringLiteral("damn!"),
                             QStringLiteral("That's"), QStringLiteral("Tremendous."),
                             QStringLiteral("I'm"),    QStringLiteral("pissed-off")};

void normalizeOnly(benchmark::State &state) {
    qsizetype i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProfanityEntry::normalize(recognized[i++ % recognized.size()]));
    }
}

void severityLookup(benchmark::State &state) {
    auto defaults = UserDefaults::inMemory();
    ProfanityWordsList list(*defaults);
    for (int n = 0; n < state.range(0); ++n) {
        list.add(QStringLiteral("word%1").arg(n), ProfanitySeverity::mild);
    }
    qsizetype i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.severity(recognized[i++ % recognized.size()]));
    }
}

} // namespace

BENCHMARK(normalizeOnly);
BENCHMARK(severityLookup)->Arg(0)->Arg(5000);
BENCHMARK_MAIN();
