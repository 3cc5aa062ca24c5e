// Benchmarks report ratios against a reference measured in the same run: this reporter keeps
// each benchmark's time per iteration (the median when --benchmark_repetitions is given) and the
// size of what it wrote (the counter "bytes"), so main() can print them after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vlm::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      const std::string name = Key(run);
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || medians.count(name) != 0)) {
        continue;
      }
      if (median) {
        medians.insert(name);
      }
      // Real time where the benchmark asks for it (work in other processes), else processor
      // time: on a shared machine the wall clock mostly measures the neighbours.
      times[name] =
          run.run_name.time_type.empty() ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      const auto bytes = run.counters.find("bytes");
      if (bytes != run.counters.end()) {
        sizes[name] = bytes->second.value;
      }
    }
  }

  // Prints time(a) / time(b) when both ran, with the sizes of what each wrote when known.
  // Names are the function name and its arguments ("Save/ours/lzw24", "BM_Copy/8").
  void PrintRatio(const char* label, const std::string& a, const std::string& b) const {
    const auto x = times.find(a);
    const auto y = times.find(b);
    if (x == times.end() || y == times.end() || y->second <= 0) {
      // Only a run narrowed by --benchmark_filter may leave a ratio out.
      if (!filtered) {
        std::printf("%-58s missing\n", label);
        failed = true;
      }
      return;
    }
    std::printf("%-58s %6.2f", label, x->second / y->second);
    const auto sa = sizes.find(a);
    const auto sb = sizes.find(b);
    const auto bytes = [&](auto it) {
      return it != sizes.end() ? std::to_string(static_cast<long long>(it->second)) : "-";
    };
    if (sa != sizes.end() || sb != sizes.end()) {
      std::printf("   bytes %10s / %10s", bytes(sa).c_str(), bytes(sb).c_str());
    }
    std::printf("\n");
  }

  static std::string Key(const Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) {
      key += "/" + run.run_name.args;
    }
    return key;
  }

  // The exit status of the program: 1 when a benchmark failed or a ratio is missing.
  int ExitCode() const { return failed ? 1 : 0; }
  // Whether the command line picks benchmarks, so that ratios may be missing. Read when the
  // reporter is made, after benchmark::Initialize has taken the command line.
  bool filtered =
      !benchmark::GetBenchmarkFilter().empty() && benchmark::GetBenchmarkFilter() != ".";
  mutable bool failed = false;

  std::map<std::string, double> times;
  std::map<std::string, double> sizes;
  std::set<std::string> medians;
};

}  // namespace vlm::bench
