#pragma once
// The diagnostic text form of the taxonomy's records: the type's name and its fields in
// declaration order, such as Style { code: "LIQ", name: "Liquid", private: false, hidden: false }.
// For messages of internal consistency failures and test output, never for users.

#include <iosfwd>

#include "morvel_core/taxonomy/album.hpp"
#include "morvel_core/taxonomy/records.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::taxonomy {

std::ostream& operator<<(std::ostream& os, const Energy& v);
std::ostream& operator<<(std::ostream& os, const Family& v);
std::ostream& operator<<(std::ostream& os, const Style& v);
std::ostream& operator<<(std::ostream& os, const Genre& v);
std::ostream& operator<<(std::ostream& os, const Label& v);
std::ostream& operator<<(std::ostream& os, const Standard& v);
std::ostream& operator<<(std::ostream& os, const AddedStyle& v);
std::ostream& operator<<(std::ostream& os, const ParsedTag& v);
std::ostream& operator<<(std::ostream& os, const AlbumRead& v);
std::ostream& operator<<(std::ostream& os, const LabelsRead& v);
std::ostream& operator<<(std::ostream& os, const Taxonomy& v);

}  // namespace morvel_core::taxonomy
