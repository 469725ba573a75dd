// Encode -> movie -> decompress -> parse helpers shared by the SWF tests.
#pragma once

#include <gtest/gtest.h>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "support/swf_writer.hpp"

namespace swf_test {

namespace swf = kavriconverter_lib::engine::swf;
namespace w = kavri_test::swf;

// A parsed movie that keeps its bytes and file alive next to its tags.
struct Parsed {
    std::vector<std::uint8_t> bytes;
    swf::SwfFile file;
    std::vector<swf::Tag> tags;
};

inline Parsed parse_bytes(const std::vector<std::uint8_t>& bytes) {
    Parsed p;
    p.bytes = bytes;
    auto file = swf::decompress(p.bytes);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
    if (!file) return p;
    p.file = std::move(*file);
    auto tags = swf::parse(p.file);
    EXPECT_TRUE(tags.has_value()) << (tags ? "" : tags.error());
    if (tags) p.tags = std::move(*tags);
    return p;
}

// Parses one encoded tag (followed by End) and returns its record, checking kind and code.
template <class T>
T roundtrip(const w::EncodedTag& enc, swf::TagKind kind, std::uint8_t version = 10) {
    w::MovieWriter m;
    m.version = version;
    m.add(enc).end();
    Parsed p = parse_bytes(m.fws());
    if (p.tags.size() != 2) {
        ADD_FAILURE() << "expected the tag and End, got " << p.tags.size() << " tags";
        return T{};
    }
    EXPECT_EQ(p.tags[0].kind, kind);
    EXPECT_EQ(p.tags[0].code, enc.code);
    EXPECT_EQ(p.tags[0].data.size(), enc.body.size());
    const T* rec = p.tags[0].get<T>();
    if (!rec) {
        ADD_FAILURE() << "record did not decode (kind " << swf::tag_kind_name(p.tags[0].kind) << ")";
        return T{};
    }
    return *rec;
}

}  // namespace swf_test
