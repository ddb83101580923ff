#pragma once

#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

// Console output as usual, and each run's time per iteration in seconds kept for a summary
// printed after the runs.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // CPU time counts only the measuring thread's own work, not the machine's other load.
    enum class Time { real, cpu };

    explicit SummaryReporter(Time time = Time::real) : m_time(time) {}

    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const double adjusted =
                m_time == Time::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            seconds[run.benchmark_name()] =
                adjusted / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

private:
    Time m_time;
};
