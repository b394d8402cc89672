// Taxonomy edits end to end: the document of the file, the change, the rebuild with both clash lists,
// and the durable save; and the conversion of a pre-standard file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "morvel_core/taxonomy.hpp"

namespace {

namespace fs = std::filesystem;
using morvel_core::taxonomy::LabelEdit;
using morvel_core::taxonomy::Taxonomy;

// A folder for the benchmark's taxonomy.toml, removed at the end.
struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// Changes the shortcut key of the vocal label back and forth on the starter file, or on a file with
// 100 own genres in 10 own families.
void BM_EditAndSave(benchmark::State& state) {
  Folder folder;
  if (state.range(0) > 0) {
    std::string text;
    for (int f = 0; f < 10; ++f) text += fmt::format("[[family]]\nnumber = {}\nname = \"Own {}\"\n\n", 90 + f, f);
    for (int g = 0; g < 100; ++g)
      text += fmt::format("# genre {}\n[[genre]]\ncode = \"XQ{:02}\"\nname = \"Own {}\"\nfamily = \"Own {}\"\n\n", g, g, g, g % 10);
    FILE* out = std::fopen((folder.path / "taxonomy.toml").c_str(), "w");
    std::fputs(text.c_str(), out);
    std::fclose(out);
  }
  auto t = Taxonomy::load_or_seed(folder.path);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    t = t->update_label("vocal", LabelEdit{{}, {}, {}, flip ? "w" : "v", {}});
  }
}
BENCHMARK(BM_EditAndSave)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ConvertPreStandard(benchmark::State& state) {
  std::string old = "energy = [1, 2, 3, 4, 5]\n";
  for (int g = 0; g < 60; ++g) {
    old += fmt::format(
        "[[genre]]\ncode = \"{}\"\nname = \"Genre ({})\"\nfamily = \"Family {}\"\n"
        "styles = [{{ code = \"S1\", name = \"One\" }}, {{ code = \"S2\", name = \"Two\" }}]\n",
        g % 3 == 0 ? "DNB" : fmt::format("G{:02}", g), g, g % 8);
  }
  for (auto _ : state) benchmark::DoNotOptimize(morvel_core::taxonomy::convert_pre_hvk(old));
}
BENCHMARK(BM_ConvertPreStandard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
