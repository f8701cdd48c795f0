// A console reporter that, after the usual table, prints each benchmark's rate against
// its reference's rate, both from the same run, so a target reads straight off the output.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quarvel::bench {

struct Comparison {
  std::string name;       // benchmark name with its arguments, e.g. "qva_lookup/zstd:1"
  std::string reference;  // the same for the reference
  std::string target;     // free text, e.g. ">= 0.9"; empty when there is none
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Comparison> comparisons)
      : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      // Items (lookups, entries) when counted, otherwise bytes.
      for (const char* counter : {"items_per_second", "bytes_per_second"}) {
        auto it = run.counters.find(counter);
        if (it == run.counters.end()) continue;
        rates_[key] = {it->second.value, counter};
        break;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& c : comparisons_) {
      const auto a = rates_.find(c.name);
      const auto b = rates_.find(c.reference);
      if (a == rates_.end() || b == rates_.end()) continue;
      const bool bytes = a->second.counter == std::string("bytes_per_second");
      const double scale = bytes ? 1e6 : 1e3;
      const char* unit = bytes ? "MB/s" : "k/s";
      std::printf("%s: %.1f %s, %s: %.1f %s, ratio %.3f (time %.2fx)%s%s\n", c.name.c_str(),
                  a->second.value / scale, unit, c.reference.c_str(), b->second.value / scale,
                  unit, a->second.value / b->second.value, b->second.value / a->second.value,
                  c.target.empty() ? "" : ", target ", c.target.c_str());
    }
  }

 private:
  struct Rate {
    double value;
    const char* counter;
  };
  std::vector<Comparison> comparisons_;
  std::map<std::string, Rate> rates_;
};

// Runs the registered benchmarks with the reporter; the body of a benchmark's main.
inline int run_with_ratios(int argc, char** argv, std::vector<Comparison> comparisons) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarvel::bench
