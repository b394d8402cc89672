#pragma once
// Reading Album, Genre and Comment back from one tag of each kind.

#include "morvel_core/tagwrite.hpp"

namespace morvel_core::tagwrite::detail {

// The first TALB and TCON, and the first COMM frame without a description.
WrittenTags written_of(const TagLib::ID3v2::Tag& tag);
// The first ALBUM, GENRE and COMMENT values (field names in any letter case).
WrittenTags written_of(const TagLib::Ogg::XiphComment& tag);
// The first value of the ©alb, ©gen and ©cmt atoms.
WrittenTags written_of(const TagLib::MP4::Tag& tag);

}  // namespace morvel_core::tagwrite::detail
