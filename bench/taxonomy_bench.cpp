// Taxonomy hot paths: building the merged taxonomy, reading Album tags and Comment labels.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvel_core/taxonomy.hpp"

namespace {

using morvel_core::taxonomy::Taxonomy;

// 200 entries: 10 own families, 100 own genres (each with a style), 50 own styles under standard
// genres, 40 own labels with keys, plus hidden entries and aliases.
std::string additions_200() {
  // The `hidden` key has to come before the first table header, or TOML would make it part of that
  // table.
  std::string text = "hidden = [\"DNB.JGL\", \"AMB\", \"XA00\"]\n\n";
  for (int f = 0; f < 10; ++f) text += fmt::format("[[family]]\nnumber = {}\nname = \"Own {}\"\n\n", 90 + f, f);
  for (int g = 0; g < 100; ++g) {
    text += fmt::format(
        "[[genre]]\ncode = \"XA{:02}\"\nname = \"Own genre {}\"\nfamily = \"Own {}\"\n"
        "styles = [{{ code = \"XS{:02}\", name = \"Style {}\" }}]\nreferences = [\"Someone \\u2013 Something (3)\"]\n\n",
        g, g, g % 10, g, g);
  }
  const char* genres[] = {"DNB", "HSE", "IDC", "TPK", "AFH"};
  // The five genres take turns, so each gets ten styles; the codes XN00 to XN49 do not repeat.
  for (int s = 0; s < 50; ++s) {
    text += fmt::format("[[style]]\ngenre = \"{}\"\ncode = \"XN{:02}\"\nname = \"Added {}\"\n\n", genres[s % 5], s, s);
  }
  for (int l = 0; l < 40; ++l) text += fmt::format("[[label]]\ntag = \"own-{}\"\nname = \"Own {}\"\n\n", l, l);
  text += "[keys]\nvocal = \"v\"\ninst = \"i\"\n";
  // Ten different letters, none of them the v or i given out above, so no two labels share a key:
  // own-0 gets b and own-9 gets p.
  const std::string letters = "bdfhjkmnop";
  for (int l = 0; l < 10; ++l) text += fmt::format("own-{} = \"{}\"\n", l, letters[static_cast<std::size_t>(l)]);
  text += "\n[aliases]\n";
  // Old codes point at the first twenty own genres, such as OL3 at XA03. OL0 leads to XA00, which
  // is also in the hidden list.
  for (int a = 0; a < 20; ++a) text += fmt::format("OL{} = \"XA{:02}\"\n", a, a);
  return text;
}

void BM_BuildStandardPlus200Additions(benchmark::State& state) {
  const std::string text = additions_200();
  Taxonomy::build(text, "taxonomy.toml");  // the standard is parsed on first use, not per build
  for (auto _ : state) benchmark::DoNotOptimize(Taxonomy::build(text, "taxonomy.toml"));
}
BENCHMARK(BM_BuildStandardPlus200Additions)->Unit(benchmark::kMillisecond);

void BM_BuildStandardOnly(benchmark::State& state) {
  // An untimed build first, so that the one-time parsing of the standard stays out of the figure
  // here too.
  Taxonomy::build("", "taxonomy.toml");
  for (auto _ : state) benchmark::DoNotOptimize(Taxonomy::build("", "taxonomy.toml"));
}
BENCHMARK(BM_BuildStandardOnly)->Unit(benchmark::kMicrosecond);

void BM_SearchClashes(benchmark::State& state) {
  // Built once outside the loop, so only the clash search over the enlarged taxonomy is timed.
  const auto t = Taxonomy::build(additions_200(), "taxonomy.toml");
  for (auto _ : state) benchmark::DoNotOptimize(t->search_clashes());
}
BENCHMARK(BM_SearchClashes)->Unit(benchmark::kMillisecond);

void BM_ReadAlbum(benchmark::State& state) {
  const auto t = Taxonomy::build(additions_200(), "taxonomy.toml");
  // A mix of inputs: standard and own codes, an alias, one without an E part, a plain title and an
  // unknown code. The result is an average over these eight.
  const std::vector<std::string> albums = {
      "09 DNB.LIQ E4 Drum & Bass (Liquid)",  "05 THS E3 Tech House", "90 XA17 E2 Own genre 17",
      "90 OL3 E2 Renamed",                   "11 HPH.HHP Hip-Hop",   "Some Album Title (Deluxe Edition)",
      "07 TPK.PST E5 Peak Time / Driving Techno (Psy-Techno)", "04 QQQ Unknown Code",
  };
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->read_album(albums[i]));
    // Wraps from the last text to the first, so each is read about equally often.
    i = (i + 1) % albums.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAlbum);

void BM_ReadLabels(benchmark::State& state) {
  const auto t = Taxonomy::build(additions_200(), "taxonomy.toml");
  // Covers labels alone, labels among other words, capitals with a comma, an unknown label, text
  // without labels and an empty comment.
  const std::vector<std::string> comments = {
      "#vocal #clean",  "#inst #1990s great for warm-up", "", "Purchased at some store #own-12",
      "#Vocal, #nope",  "bought 2024-01-02, play after the break",
  };
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->read_labels(comments[i]));
    i = (i + 1) % comments.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLabels);

void BM_Album(benchmark::State& state) {
  // Uses the standard taxonomy without additions, unlike the reading benchmarks above, so its time
  // is not directly comparable with theirs.
  const auto t = Taxonomy::build("", "taxonomy.toml");
  for (auto _ : state) benchmark::DoNotOptimize(t->album("DNB.LIQ", 4));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Album);

}  // namespace

BENCHMARK_MAIN();
