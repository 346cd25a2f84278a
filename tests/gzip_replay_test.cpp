/*
 * Makes gzip files with zlib, searches for the settings that produced them, and requires a writer
 * using those settings to give the same bytes again. Generated content goes through zlib into a
 * file on disk; the search reads that file and returns packed settings, which are unpacked and
 * drive a second compression of the same content. An empty packed result stands for a search
 * without success, expected of files that are damaged, not a plain single member, or outside the
 * tried settings. The last test alters packed settings and expects unpacking to throw.
 */
#include "gzip_replay.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Content with long runs, steps and noise, so that the levels and strategies code it differently.
std::string Content(size_t size)
{
    std::string text(size, '\0');
    Random random{7};
    // Blocks 0, 3, 6 and so on of 4096 bytes are zeros. Elsewhere a step that changes after 300
    // bytes is added to noise: at i = 4096 the step is 13 % 7 = 6.
    for (size_t i = 0; i < size; ++i) text[i] = char((i / 4096) % 3 == 0 ? 0 : (i / 300) % 7 + random.below(3));
    return text;
}

struct Gzip_Header_Fields {
    const char* name = nullptr;
    const char* comment = nullptr;
    std::string extra;
    bool header_crc = false;
    uLong time = 0;
    int os = 3;
};

// A gzip file as zlib writes it with these settings and header fields.
std::string Gzip(const std::string& content, const Gzip_Settings& s, const Gzip_Header_Fields& fields)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, s.level, Z_DEFLATED, 16 + s.window_bits, s.memory_level, s.strategy), Z_OK);
    gz_header header{};
    // zlib keeps pointers to the header and its extra bytes and reads them while deflating, so
    // this copy and `header` must live until deflate returns.
    std::string extra = fields.extra;
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(fields.name));
    header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(fields.comment));
    // Null, not an empty buffer, tells zlib to leave the extra field out.
    header.extra = extra.empty() ? nullptr : reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = unsigned(extra.size());
    header.hcrc = fields.header_crc;
    header.time = fields.time;
    header.os = fields.os;
    deflateSetHeader(&z, &header);
    // Asked after the header is set, the bound counts its fields too; the single deflate call must
    // fit everything to return Z_STREAM_END.
    std::string out(deflateBound(&z, content.size()) + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = unsigned(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = unsigned(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Replayed(const Gzip_Settings& s, const std::string& content, const std::string& path)
{
    Gzip_Writer writer(path, &s);
    // In pieces of another size than zlib was given, as a decompression writes volume after volume.
    for (size_t at = 0; at < content.size(); at += 100000) {
        const std::string piece = content.substr(at, 100000);
        writer.write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    }
    // The writer is still in scope when the file is read, so its output must be completed here and
    // not left to the destructor.
    writer.finish();
    return Read_File(path);
}

struct Replay_Case {
    const char* name;
    Gzip_Settings settings;
    Gzip_Header_Fields header;
};

class Gzip_Replay : public testing::TestWithParam<Replay_Case> {};

TEST_P(Gzip_Replay, FindsSettingsThatMakeTheSameBytes)
{
    const Replay_Case& c = GetParam();
    Temp_Folder folder("gzip_replay_test");
    const std::string content = Content(700000);
    const std::string source = Gzip(content, c.settings, c.header);
    Write_File(folder.file("source.nii.gz"), source);

    const std::vector<uint8_t> packed = Find_Gzip_Settings(folder.file("source.nii.gz"));
    ASSERT_FALSE(packed.empty());
    const Gzip_Settings found = Unpack_Gzip_Settings(packed, "test");
    EXPECT_EQ(Pack_Gzip_Settings(found), packed);
    EXPECT_EQ(Replayed(found, content, folder.file("again.nii.gz")), source);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Gzip_Replay,
    testing::Values(
        Replay_Case{"Level6", {6, Z_DEFAULT_STRATEGY, 8, 15, {}}, {}},
        Replay_Case{"Level1WithNameAndTime", {1, Z_DEFAULT_STRATEGY, 8, 15, {}}, {"t1.nii", nullptr, "", false, 1700000000}},
        Replay_Case{"Level9WithEveryHeaderField", {9, Z_DEFAULT_STRATEGY, 8, 15, {}},
                    {"t1.nii", "a comment", std::string("AB\x04\0xyzw", 8), true, 1234, 255}},
        Replay_Case{"Level3", {3, Z_DEFAULT_STRATEGY, 8, 15, {}}, {}},
        Replay_Case{"Filtered", {7, Z_FILTERED, 8, 15, {}}, {}},
        Replay_Case{"HuffmanOnly", {1, Z_HUFFMAN_ONLY, 8, 15, {}}, {}},
        Replay_Case{"RunLengths", {1, Z_RLE, 8, 15, {}}, {}},
        Replay_Case{"MemoryLevel9", {6, Z_DEFAULT_STRATEGY, 9, 15, {}}, {}}),
    [](const testing::TestParamInfo<Replay_Case>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Gzip_Replay, FindsNoSettingsWhereNoneCanMakeTheFileAgain)
{
    Temp_Folder folder("gzip_replay_test");
    const std::string content = Content(200000);
    const std::string one = Gzip(content, {}, {});
    // A valid gzip file with a window of 2^10 = 1024 bytes: it is refused for its window size, not
    // for damage.
    const std::string small_window = Gzip(content, {6, Z_DEFAULT_STRATEGY, 8, 10, {}}, {});
    // The length that ends a gzip file is little-endian: 200000 is 0x00030D40, so its last byte is
    // 0 and 0x7f surely damages it.
    for (const auto& [name, bytes] : {std::pair{"two members", one + one},
                                      {"bytes after the member", one + "x"},
                                      {"truncated", one.substr(0, one.size() - 3)},
                                      {"bad trailer", one.substr(0, one.size() - 1) + "\x7f"},
                                      {"a window not tried", small_window},
                                      {"not gzip", content},
                                      {"empty", ""}}) {
        Write_File(folder.file("x.gz"), bytes);
        EXPECT_TRUE(Find_Gzip_Settings(folder.file("x.gz")).empty()) << name;
    }
}

TEST(Gzip_Replay, RefusesDamagedSettings)
{
    const std::vector<uint8_t> good = Pack_Gzip_Settings({});
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bad = good;
        bad[at] = value;
        return bad;
    };
    for (const std::vector<uint8_t>& bad :
         {with(0, 2), with(1, 10), with(2, 5), with(3, 0), with(4, 16), with(5, 0), with(8, 8) /* a name, unended */,
          std::vector<uint8_t>(good.begin(), good.end() - 1)}) {
        // Returning normally is the failure here; the label passed in must lead the message of the
        // thrown error.
        try {
            Unpack_Gzip_Settings(bad, "x.zv3");
            ADD_FAILURE() << "accepted";
        } catch (const zv3::Codec_Error& e) {
            EXPECT_STREQ(e.what(), "x.zv3: its gzip settings are damaged");
        }
    }
}

}  // namespace
