// Dataset JSON writer and reader on a 100,000-row table of mixed types, against
// nlohmann::json on the same document in the same run. Prints MB/s and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "dataset/dataset_json.h"

namespace {

// One seeded table of this many rows feeds all the benchmarks: it becomes the dataset text, then
// the point text, then the parsed nlohmann document. Each is built on first use and kept until
// exit, so no timed loop pays for building an input.
constexpr size_t kRows = 100000;

// The fixed seed gives the same rows on each run. Values are set by field index, so the order of
// the addField calls must match the indexes 0 to 5 below.
duna::TMemTable makeTable() {
  using duna::DataType;
  duna::TMemTable t;
  t.addField({.name = "CODIGO", .type = DataType::Integer, .primaryKey = true});
  t.addField({.name = "COD_PRODUTO", .type = DataType::Largeint});
  t.addField({.name = "QUANTIDADE", .type = DataType::Float});
  t.addField({.name = "VLR_UNITARIO", .type = DataType::Float});
  t.addField({.name = "DESCRICAO", .type = DataType::String, .size = 60});
  t.addField({.name = "DATA_OSPEDIDO", .type = DataType::DateTime});
  t.open();
  t.reserveRows(kRows);
  std::mt19937_64 rng(20241215);
  // The last literal with escapes is split before "car" because a hex escape takes all hex digits
  // that follow, and c and a would join \xBA.
  const char* words[] = {"P\xC3\xA3o", "de", "queijo", "caf\xC3\xA9", "com", "leite", "a\xC3\xA7\xC3\xBA" "car",
                         "suco", "laranja", "x-salada", "por\xC3\xA7\xC3\xA3o", "fritas"};
  for (size_t r = 0; r < kRows; ++r) {
    t.append();
    t.setValueUnchecked(0, static_cast<int64_t>(r + 1));
    t.setValueUnchecked(1, static_cast<int64_t>(rng() % 10000000000ULL));
    t.setValueUnchecked(2, static_cast<double>(rng() % 1000) / 4);
    t.setValueUnchecked(3, static_cast<double>(rng() % 1000000) / 100);
    std::string text;
    // Two to five words: a remainder of 3 gives n = 5. Five of the longest, at 8 bytes each, plus
    // four spaces make 44 bytes, within the field's size of 60.
    for (int w = 0, n = 2 + static_cast<int>(rng() % 4); w < n; ++w) {
      if (w) text += ' ';
      text += words[rng() % std::size(words)];
    }
    t.setValueUnchecked(4, text);
    // Whole seconds as a fraction of a day: a remainder of 129600 gives 40001.5. The range stays
    // below 46000.
    t.setValueUnchecked(5, duna::DateTime{40000 + static_cast<double>(rng() % (6000 * 86400)) / 86400});
  }
  return t;
}

duna::TMemTable& table() {
  static duna::TMemTable t = makeTable();
  return t;
}
const std::string& datasetText() {
  static std::string text = duna::datasetToJson(table(), "", true);
  return text;
}
// The same text with the D of the float values as a point, so that a strict JSON
// parser takes it (same length, same structure).
const std::string& pointText() {
  // Each quote flips inString, with no handling of escaped quotes; this holds because neither the
  // words nor the field names contain one.
  static std::string text = [] {
    std::string s = datasetText();
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
      // Outside strings, a D right after a digit is a decimal mark: 12D5 becomes 12.5. Letters in
      // quoted names and texts stay as they are.
      if (s[i] == '"') inString = !inString;
      else if (!inString && s[i] == 'D' && i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') s[i] = '.';
    }
    return s;
  }();
  return text;
}
const nlohmann::json& nlohmannDocument() {
  static nlohmann::json doc = nlohmann::json::parse(pointText());
  return doc;
}

// Throughput counts the bytes this writer produced, as BM_NlohmannDump counts its own, so the two
// stay comparable even if their texts differ in length.
void BM_OurWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = duna::datasetToJson(table(), "", true);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto& doc = nlohmannDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A fresh table per iteration keeps rows from piling up; its construction and destruction are part
// of the time.
void readerBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    duna::TMemTable t;
    duna::datasetFromJson(text, t);
    // A reader that lost rows would look fast, so a wrong count fails the benchmark.
    if (t.rowCount() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(&t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_OurReader(benchmark::State& state) { readerBench(state, datasetText()); }
void BM_OurReaderPointText(benchmark::State& state) { readerBench(state, pointText()); }

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = pointText();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(&doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_OurWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurReaderPointText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's throughput to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare function name, without repetition or aggregate suffixes, which is what the
  // ratio calls in main look up.
  std::map<std::string, double> mbPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Mean, deviation and other aggregates would overwrite the median. Plain runs pass, so a
      // single repetition, which has no median, still gives a ratio.
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mbPerSecond[run.run_name.function_name] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared: by default every benchmark runs in repetitions interleaved
  // with the others, and the ratios are taken between medians. Flags given on the
  // command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_min_time=0.5", "--benchmark_report_aggregates_only=true"};
  // By reference: args keeps pointers into these strings, and a copy's buffer would be gone after
  // each pass.
  for (auto& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Asking for the size here also builds the table and its text before the first benchmark starts.
  std::printf("dataset text: %zu rows, %.1f MB\n", kRows, static_cast<double>(datasetText().size()) / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.mbPerSecond;
  auto ratio = [&](const char* a, const char* b) {
    // A benchmark left out by a filter has no entry, and its line is skipped. Otherwise 300
    // against 150 MB/s prints 2.00; above 1 the first is faster.
    if (m.count(a) && m.count(b) && m[b] > 0)
      std::printf("%-24s %8.1f MB/s  vs %-18s %8.1f MB/s  ratio %.2f\n", a, m[a], b, m[b], m[a] / m[b]);
  };
  ratio("BM_OurWriter", "BM_NlohmannDump");
  // The two readers take different texts of equal length; the next line compares them on identical
  // bytes.
  ratio("BM_OurReader", "BM_NlohmannParse");
  ratio("BM_OurReaderPointText", "BM_NlohmannParse");
  benchmark::Shutdown();
  return 0;
}
