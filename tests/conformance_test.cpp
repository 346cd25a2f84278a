// Pins the coded format to reference data made by an independent implementation: the encoder must
// reproduce each reference file byte for byte and the decoder its reference results, so a change that
// alters the format fails here even when this project's encoder and decoder still agree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string encoder = ENCODER_PATH;
const std::string decoder = DECODER_PATH;
const fs::path data_folder = CONFORMANCE_DIR;
const std::string keyword = "f";  // of the source frames in every case folder

constexpr size_t rate_value = 5;  // in encoder_values, after width, height, first, last and pel_bytes

// One row of cases.tsv.
struct Case {
    std::string name;
    std::vector<std::string> encoder_values;  // the encoder's arguments after the coded file's name, as written
    int first, last;
    std::string rate;
    size_t coded_bytes;
    std::string sha256;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::string> Fields_Of(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// Read when the tests are listed, so that a row added to the table is a new test. A table that cannot be
// read throws: that stops the listing loudly instead of leaving no cases to run.
std::vector<Case> Read_Cases()
{
    const fs::path table = data_folder / "cases.tsv";
    std::ifstream in(table);
    std::string line;
    const std::string columns =
        "case\twidth\theight\tfirst\tlast\tpel_bytes\trate\tspatial\ttemporal\tsmoothing\tcoded_bytes\tsha256";
    if (!std::getline(in, line) || line != columns)
        throw std::runtime_error(table.string() + ": missing, or not the expected columns");
    std::vector<Case> cases;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = Fields_Of(line);
        if (f.size() != 12) throw std::runtime_error(table.string() + ": row without 12 columns: " + line);
        cases.push_back(
            {f[0], {f.begin() + 1, f.begin() + 10}, std::stoi(f[3]), std::stoi(f[4]), f[6], std::stoul(f[10]), f[11]});
    }
    return cases;
}

std::vector<Case> Lossless_Cases()
{
    std::vector<Case> cases = Read_Cases();
    cases.erase(std::remove_if(cases.begin(), cases.end(), [](const Case& c) { return c.rate != "0"; }), cases.end());
    return cases;
}

std::string Read_File(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A mismatch in files of some hundred kilobytes is told by its first differing offset, not a dump.
::testing::AssertionResult Same_Bytes(const std::string& actual, const std::string& expected)
{
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (a == actual.end() && e == expected.end()) return ::testing::AssertionSuccess();
    char text[160];
    if (a == actual.end() || e == expected.end())
        std::snprintf(text, sizeof text, "%zu bytes against %zu expected, the same up to the shorter's end",
                      actual.size(), expected.size());
    else
        std::snprintf(text, sizeof text, "first difference at offset %zu: 0x%02x against 0x%02x expected",
                      size_t(a - actual.begin()), static_cast<unsigned char>(*a), static_cast<unsigned char>(*e));
    return ::testing::AssertionFailure() << text;
}

// The decoder's result lines, as the reference files keep them: the rest of what it prints carries timings.
std::string Result_Lines(const std::string& printed)
{
    std::string lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Image size") == std::string::npos && line.find("Rate =") == std::string::npos &&
            line.find("Frmae") == std::string::npos && line.find("No diffrence") == std::string::npos)
            continue;
        const size_t begin = line.find_first_not_of(" \t");
        const size_t end = line.find_last_not_of(" \t");
        lines += line.substr(begin, end - begin + 1) + "\n";
    }
    return lines;
}

// ---- fixture ----------------------------------------------------------------------------------------

// Runs the programs in a writable copy of the case's folder: the data itself is read-only.
class Case_Folder : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::is_directory(source())) << source();
        for (const fs::directory_entry& entry : fs::directory_iterator(source())) {
            const fs::path copy = folder.path() / entry.path().filename();
            fs::copy_file(entry.path(), copy);
            fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
        }
    }

    fs::path source() const { return data_folder / GetParam().name; }
    std::string Reference_File() const { return Read_File(folder.path() / (GetParam().name + ".cod")); }
    std::string Read(const std::string& name) const { return Read_File(folder.path() / name); }

    Program_Result Encode(const std::string& coded, const std::string& rate) const
    {
        std::vector<std::string> values = GetParam().encoder_values;
        values[rate_value] = rate;
        values.insert(values.begin(), {keyword, coded});
        return Run_Program(encoder, values, "", folder.path().string());
    }
    Program_Result Decode(const std::vector<std::string>& arguments) const
    {
        return Run_Program(decoder, arguments, "", folder.path().string());
    }

    const Temp_Folder folder{"conformance_" + GetParam().name};
};

std::string Case_Name(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// ---- reference files --------------------------------------------------------------------------------

class Conformance : public Case_Folder {};

TEST_P(Conformance, EncoderReproducesTheCodedFile)
{
    const Case& c = GetParam();
    const std::string expected = Reference_File();
    // The table's size and digest guard the reference file itself against being replaced or damaged.
    ASSERT_EQ(expected.size(), c.coded_bytes);
    const Program_Result digest = Run_Program("/usr/bin/sha256sum", {c.name + ".cod"}, "", folder.path().string());
    ASSERT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(digest.out.substr(0, digest.out.find(' ')), c.sha256);

    const Program_Result r = Encode("out.cod", c.rate);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Same_Bytes(Read("out.cod"), expected));
}

TEST_P(Conformance, DecoderPrintsTheReferenceResults)
{
    std::vector<std::string> results;
    for (const fs::directory_entry& entry : fs::directory_iterator(source())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("decode_", 0) == 0 && entry.path().extension() == ".txt") results.push_back(name);
    }
    ASSERT_FALSE(results.empty()) << "no decode_<rate>.txt in " << source();
    std::sort(results.begin(), results.end());

    for (const std::string& result : results) {
        SCOPED_TRACE(result);
        const std::string rate = result.substr(7, result.size() - 7 - 4);
        const Program_Result r = Decode({GetParam().name + ".cod", keyword, rate});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Result_Lines(r.out), Read(result));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Conformance, ::testing::ValuesIn(Read_Cases()), Case_Name);

// ---- embedded code ----------------------------------------------------------------------------------

class Lossless_Conformance : public Case_Folder {};

// The code is embedded: a lossless file read up to a rate's budget gives what coding at that rate gives.
// The two files themselves are not compared: the rate's file ends with the flush of the arithmetic coder,
// so its last bytes need not be the lossless file's.
TEST_P(Lossless_Conformance, DecodedAtARateGivesTheFramesCodedAtThatRate)
{
    const Case& c = GetParam();
    // The save form counts only the rate's integer part, so integer rates keep the budgets of both equal.
    for (const std::string rate : {"1", "2"}) {
        SCOPED_TRACE("rate " + rate);
        const Program_Result coded = Encode("rated.cod", rate);
        ASSERT_EQ(coded.status, 0) << coded.err;
        const Program_Result from_lossless = Decode({"-s", c.name + ".cod", "l", rate});
        ASSERT_EQ(from_lossless.status, 0) << from_lossless.err;
        const Program_Result from_rated = Decode({"-s", "rated.cod", "r", rate});
        ASSERT_EQ(from_rated.status, 0) << from_rated.err;

        for (int n = c.first; n <= c.last; ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            const std::string frame = Read(Saved_Name("l", n));
            EXPECT_EQ(frame.size(), Read(Source_Name(keyword, n)).size());
            EXPECT_TRUE(Same_Bytes(Read(Saved_Name("r", n)), frame));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Lossless_Conformance, ::testing::ValuesIn(Lossless_Cases()), Case_Name);

}  // namespace
