// Cost of applying a configuration document and of the per-domain lookup,
// each relative to parsing the same JSON with cJSON alone in the same run.
// Counters: ours_us, ref_us (cJSON_Parse + cJSON_Delete of the document) and
// ratio = ours / ref (time per operation; 1.0 = no cost beyond parsing).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <string>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/component_sections.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/proxy_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// A "pxyd" section with `count` domain entries; every tenth one a pattern.
std::string DomainDocument(int count) {
  std::string doc = R"({"pxyd":{"dtt":11,"domains":{)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) doc += ',';
    std::string name = (i % 10 == 0) ? "*.p" + std::to_string(i) + ".example.com"
                                     : "d" + std::to_string(i) + ".example.com";
    doc += "\"" + name + "\":{\"ptt\":4,\"htt\":8}";
  }
  return doc + "}}}";
}

double ParseOnlySeconds(const std::string& doc, int rounds) {
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    cJSON* root = cJSON_ParseWithLength(doc.data(), doc.size());
    benchmark::DoNotOptimize(root);
    cJSON_Delete(root);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
}

void Report(benchmark::State& state, double ours_s, double ref_s) {
  state.counters["ours_us"] = ours_s * 1e6;
  state.counters["ref_us"] = ref_s * 1e6;
  state.counters["ratio"] = ours_s / ref_s;
}

void BM_ApplyConfig1000Domains(benchmark::State& state) {
  zq::RegisterComponentSections();  // as the Context does
  lm::SetLevel(0);  // the settings' change lines would dominate otherwise
  const std::string doc = DomainDocument(1000);
  zq::ConfigManager manager(nullptr);
  zq::ConfigUpdater updater(nullptr, &manager);
  double ours = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(updater.ApplyConfig(doc));
    auto t1 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++n;
  }
  Report(state, ours / static_cast<double>(n), ParseOnlySeconds(doc, 50));
}

// Lookup of a domain that only a pattern serves, among 100 patterns; the
// reference is parsing the 100-pattern document once.
void BM_LookupAmong100Patterns(benchmark::State& state) {
  zq::RegisterComponentSections();
  lm::SetLevel(0);
  std::string doc = R"({"pxyd":{"domains":{)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) doc += ',';
    doc += "\"*.s" + std::to_string(i) + ".example.com\":{\"ptt\":4}";
  }
  doc += "}}}";
  zq::ConfigManager manager(nullptr);
  zq::ConfigUpdater updater(nullptr, &manager);
  updater.ApplyConfig(doc);
  const std::string key = "edge.s99.example.com";  // the last pattern in key order is "*.s99"
  double ours = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(manager.GetProxyDomainConfig(key, false));
    auto t1 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++n;
  }
  Report(state, ours / static_cast<double>(n), ParseOnlySeconds(doc, 200));
}

}  // namespace

BENCHMARK(BM_ApplyConfig1000Domains)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupAmong100Patterns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
