// Cost of judging a process's code, which the application does about once a second while it
// feeds: this process with N extra written pages, each a mapping of its own between
// inaccessible ones (so about 2N more mappings), judged from its smaps, beside reading its
// plain map alone, and judged from its plain map with the page map of its code mappings (what
// checkProcessCode(0) reads once keepOwnPageMap() kept it). The kernel's writing of smaps, some
// 10 to 15 µs a mapping and more for mappings with many pages, is most of the first: a web
// engine's browser process with a thousand mappings costs 15 to 60 ms a judgement from smaps
// on the build machine, and some 3 ms from its plain and page maps.

#include "CodeIntegrity/MappedCode.h"
#include "CodeIntegrity/ProcFiles.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace hostvrn::integrity;

namespace {

// Mappings that do not merge: every other page of one reservation, readable or not.
class ExtraMappings {
public:
    explicit ExtraMappings(std::size_t count) : size_(2 * count * page()) {
        base_ = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        for (std::size_t i = 0; i < count; ++i) {
            auto *at = static_cast<char *>(base_) + 2 * i * page();
            ::mprotect(at, page(), PROT_READ | PROT_WRITE);
            std::memset(at, 1, page());
        }
    }
    ~ExtraMappings() { ::munmap(base_, size_); }

private:
    static std::size_t page() { return std::size_t(::sysconf(_SC_PAGESIZE)); }
    void *base_ = nullptr;
    std::size_t size_ = 0;
};

void judgeOwnCode(benchmark::State &state) {
    const ExtraMappings extra(std::size_t(state.range(0)));
    for (auto _ : state) {
        const CodeCheck check = checkProcessCode(0);
        benchmark::DoNotOptimize(check.error);
    }
}
BENCHMARK(judgeOwnCode)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void judgeOwnCodeByPageMap(benchmark::State &state) {
    const ExtraMappings extra(std::size_t(state.range(0)));
    if (!keepOwnPageMap()) {
        state.SkipWithError("cannot open this process's page map");
        return;
    }
    for (auto _ : state) {
        const CodeCheck check = checkProcessCode(0);
        benchmark::DoNotOptimize(check.error);
    }
}
// After the others: once kept, the page map is what checkProcessCode(0) reads.
BENCHMARK(judgeOwnCodeByPageMap)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void readPlainMap(benchmark::State &state) {
    const ExtraMappings extra(std::size_t(state.range(0)));
    for (auto _ : state) {
        int error = 0;
        const auto maps = readProcFile("/proc/self/maps", kSmapsLimit, error);
        benchmark::DoNotOptimize(maps);
    }
}
BENCHMARK(readPlainMap)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
