#pragma once
// The record readers of the taxonomy on a toml++ node, for readers of other taxonomy files.

#include "morvel_core/taxonomy/records.hpp"
#include "morvel_core/toml_records.hpp"

namespace morvel_core::taxonomy {

Energy read_energy(const toml::node& node, const toml_records::KeyPath& path);
Family read_family(const toml::node& node, const toml_records::KeyPath& path);
Style read_style(const toml::node& node, const toml_records::KeyPath& path);
Genre read_genre(const toml::node& node, const toml_records::KeyPath& path);
Label read_label(const toml::node& node, const toml_records::KeyPath& path);
AddedStyle read_added_style(const toml::node& node, const toml_records::KeyPath& path);

RawStandard read_raw_standard(const toml::node& root);
Replacements read_replacements_table(const toml::node& root);
Additions read_additions_table(const toml::node& root);

}  // namespace morvel_core::taxonomy
