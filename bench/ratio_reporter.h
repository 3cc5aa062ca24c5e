// Benchmarks report ratios against a reference measured in the same run: this reporter keeps
// each benchmark's adjusted real time per iteration so main() can print them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vlm::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }

  // Prints time(a) / time(b) when both ran.
  void PrintRatio(const char* label, const std::string& a, const std::string& b) const {
    const auto x = times.find(a);
    const auto y = times.find(b);
    if (x != times.end() && y != times.end() && y->second > 0) {
      std::printf("%-60s %6.2f\n", label, x->second / y->second);
    }
  }

  std::map<std::string, double> times;
};

}  // namespace vlm::bench
