// Reading, editing and printing a large hand-edited configuration file with the format-preserving editor.

#include <benchmark/benchmark.h>

#include <string>

#include "morvel_core/toml_edit.hpp"

namespace te = morvel_core::toml_edit;

namespace {

// A file with 200 folders, each with comments, an array and a sub-table: about 2,000 lines.
std::string big_config() {
  // The array is left open here; the loop adds one login per line, each with a trailing comment
  // the editor has to preserve.
  std::string text = "# settings\n\n[server]\nbind = \"127.0.0.1:8686\"  # loopback\n\n[auth]\nallowed_logins = [\n";
  for (int i = 0; i < 50; ++i) text += "  \"user" + std::to_string(i) + "@example.com\",  # someone\n";
  text += "]\n";
  for (int i = 0; i < 200; ++i) {
    const auto n = std::to_string(i);
    // The notes table belongs to the folder entry just above it. The block also mixes basic,
    // literal and multi-line strings.
    text += "\n# folder " + n + "\n[[folder]]\nname = \"Folder " + n + "\"\nrole = \"inbox\"\npath = '~/Music/" + n +
            "'\nignore = [\"**/*.part\", \"**/.*\"]  # partial downloads\nsettle_seconds = 60\n[folder.notes]\ntext = \"\"\"\nline\n\"\"\"\n";
  }
  return text;
}

void BM_ParseAndPrint(benchmark::State& state) {
  const std::string text = big_config();
  for (auto _ : state) {
    auto doc = te::Document::parse(text);
    benchmark::DoNotOptimize(doc.print());
  }
  // Counts the input once per pass, although each pass both parses and prints it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndPrint)->Unit(benchmark::kMillisecond);

void BM_EditAndCheck(benchmark::State& state) {
  const std::string text = big_config();
  for (auto _ : state) {
    // Parsed afresh in each pass, because the edits below change the document and Folder 7 can be
    // removed only once.
    auto doc = te::Document::parse(text);
    auto folders = doc.array_of_tables("folder");
    // The whole name must match, so Folder 70 stays.
    folders.remove_if([](const te::Table& t) { return t.get("name")->is_string_equal("Folder 7"); });
    // Found by name, so the removal above doesn't affect which entry is changed.
    folders.find_string("name", "Folder 150")->set("path", te::Value("/Volumes/Crates"));
    doc.table("auth")->set("allowed_logins", te::Value::strings({"a@example.com"}));
    benchmark::DoNotOptimize(doc.print_checked());
  }
}
BENCHMARK(BM_EditAndCheck)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
