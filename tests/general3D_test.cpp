// Console prompts, fatal errors and how the programs end on them, progress sinks, warnings and the stopwatch: exact
// texts on both streams and exit statuses.
#include "console3D.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testing::ExitedWithCode;

// Checks the console layer down to the exact bytes it prints: errors, warnings, prompts, parsed
// numbers, progress reports and the stopwatch. Behaviour that returns to the caller is tested in
// this process with both streams captured. Behaviour that ends the program runs in a child
// process, where the exit status and the error stream are compared. Prompts read standard input,
// so their fixture first writes the answers to a file and reopens stdin on it. A prompt's result
// is checked together with its number of refusals, since each refusal leaves a notice on the error
// stream and may repeat the prompt.
const std::string USER_END = "\n Program terminated by user.\n";
const std::string NO_STDIN = Error_Text("line could not be read from < stdin >");
// This notice and the next two have no newline of their own, because the prompt that is shown
// again starts with one. The notice for long lines ends its line itself, as no prompt follows it.
const std::string INVALID = "Invalid data: please repeat input.";
const std::string YES_NO = "Please answer 'y' for 'yes' or 'n' for 'no'";
const std::string NO_FILE = "Cannot open file: repeat input or enter '!' to stop";
const std::string LONG_LINE = "Line longer than 79 characters: please repeat input.\n";
const std::string PAUSE_PROMPT = "\n  Press ENTER to continue =? ";

// Gives an empty text for 0 times, which is what a case without refusals expects.
std::string Repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

struct Output {
    std::string out, err;
};

// Runs `body` with both streams captured.
Output Captured(const std::function<void()>& body)
{
    // Google Test allows one capture of a stream at a time, so the body must not call Captured
    // itself.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    // Flushed before the capture ends, so that text still buffered belongs to this result and not
    // to whatever is printed next.
    std::fflush(stdout);
    std::fflush(stderr);
    Output result;
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// Each test scripts standard input through a file of its own.
class Console : public testing::Test {
  protected:
    // Before the folder goes, so that stdin is never left on a removed file.
    void TearDown() override { std::freopen("/dev/null", "r", stdin); }

    // Replaces standard input with the given text. It may be called several times in one test:
    // reopening starts at the beginning of the new text and clears an end of input reached before.
    void Feed(const std::string& text)
    {
        const std::string path = folder.file("stdin.txt");
        Write_File(path, text);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    }

    const Temp_Folder folder{"general3D_test"};
};

// ---- errors and warnings -------------------------------------------------------------------------

TEST(Error, PrintsItsMessageVerbatimAndExitsWithOne)
{
    // The message is never a format: a percent sign must reach the stream as it is.
    for (const char* message : {"< Image_BW > cannot read from file", "50% done %s %d", ""}) {
        SCOPED_TRACE(message);
        EXPECT_EXIT(As_Program([&] { Error(message); }), ExitedWithCode(1), Exactly(Error_Text(message)));
    }
}

TEST(Error, ThrowsTheMessageAsACodecError)
{
    for (const char* message : {"invalid < Decoder > file", "50% done %s %d", ""}) {
        SCOPED_TRACE(message);
        try {
            Error(message);
            // Reached only if Error returns, which it must not do.
            ADD_FAILURE() << "no exception";
        } catch (const Codec_Error& error) {
            EXPECT_STREQ(error.what(), message);
            EXPECT_FALSE(error.out_of_memory);
            EXPECT_EQ(error.origin, "");
        }
    }
}

TEST(Test_Pointer, NullPointerReportsLackOfMemoryWithOrWithoutOrigin)
{
    // The origin adds a line and also a blank line before the closing text; without one, neither
    // appears.
    EXPECT_EXIT(As_Program([] { Test_Pointer(nullptr, "< Image_SP >"); }), ExitedWithCode(1),
                Exactly("\n\n\a -> Error: insufficient memory.\nOrigin = < Image_SP >\n\n Execution terminated!\n"));
    EXPECT_EXIT(As_Program([] { Test_Pointer(nullptr, nullptr); }), ExitedWithCode(1),
                Exactly("\n\n\a -> Error: insufficient memory.\n Execution terminated!\n"));
}

TEST(Test_Pointer, NullPointerThrowsAMemoryErrorWithItsOrigin)
{
    const struct {
        const char* origin;
        // A null origin is stored as an empty text, so whoever catches the error can read it
        // without a null check.
        std::string expected;
    } cases[] = {{"< Image_SP >", "< Image_SP >"}, {nullptr, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            Test_Pointer(nullptr, c.origin);
            ADD_FAILURE() << "no exception";
        } catch (const Codec_Error& error) {
            EXPECT_TRUE(error.out_of_memory);
            EXPECT_EQ(error.origin, c.expected);
            EXPECT_STREQ(error.what(), "insufficient memory.");
        }
    }
}

TEST(Guarded_Main, GivesTheBodysStatusOrPrintsTheErrorAndGivesOne)
{
    // A status from the body is passed on unchanged, and an exception becomes a message and status
    // 1. A failed allocation has no origin to report, so its text lacks the line that a memory
    // error of the codec prints.
    const struct {
        const char* name;
        // The bodies that throw state their return type, since a lambda without a return statement
        // would otherwise give void and not fit this type.
        std::function<int()> body;
        int status;
        std::string err;
    } cases[] = {
        {"success", [] { return 0; }, 0, ""},
        {"own status", [] { return 3; }, 3, ""},
        {"error", []() -> int { Error("invalid < Decoder > file"); }, 1, Error_Text("invalid < Decoder > file")},
        {"memory", []() -> int { throw Codec_Error::memory("LISP entry"); }, 1,
         "\n\n\a -> Error: insufficient memory.\nOrigin = LISP entry\n\n Execution terminated!\n"},
        {"failed allocation", []() -> int { throw std::bad_alloc(); }, 1, Error_Text("insufficient memory.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects -1, so a missing result cannot pass for a real one.
        int status = -1;
        const Output output = Captured([&] { status = Guarded_Main(c.body); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, c.err);
    }
}

TEST(Report, SinksGetTheTextsAndAnEmptyOneDropsThem)
{
    std::vector<std::string> progress, notices;
    // The first sink takes progress, the second takes notices; keeping them in separate lists
    // shows that no text lands in the wrong one.
    const Report collect{[&](const std::string& text) { progress.push_back(text); },
                         [&](const std::string& text) { notices.push_back(text); }};
    collect.say("\n  File to be written %s\n", "seqR000");
    // say() takes a printf format, so a doubled percent sign comes out single. warn() takes
    // finished text, and its lone percent sign below must come through as it is.
    collect.say("50%% of %d", 8);
    collect.warn("rate 100% is too high");
    // A blank goes before and after the label, so a label without a leading blank comes out with
    // one; the console case below starts with a blank of its own and shows two.
    collect.elapsed("Image transformed in", 61.0f);
    EXPECT_EQ(progress, (std::vector<std::string>{"\n  File to be written seqR000\n", "50% of 8",
                                                  " Image transformed in 1 minute, and  1.00 seconds.\n"}));
    EXPECT_EQ(notices, (std::vector<std::string>{"rate 100% is too high"}));

    const Output silent = Captured([] {
        // Calling an empty std::function throws, so a report without sinks has to test for them
        // before each use.
        const Report none;
        none.say("text %d", 1);
        none.warn("notice");
        none.elapsed("time", 1.0f);
    });
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "");

    const Output console = Captured([] {
        const Report report = Console_Report();
        report.say("\n  Starting %s...\n", "inverse transformation");
        report.warn("50% done");
        report.elapsed(" Image transformed in", 12.5f);
    });
    // Progress goes to standard output and notices to the error stream, so redirecting one leaves
    // the other visible.
    EXPECT_EQ(console.out, "\n  Starting inverse transformation...\n  Image transformed in 12.50 seconds.\n");
    EXPECT_EQ(console.err, "\nNotice: 50% done\n");
}

TEST(Test_Pointer, ValidPointerIsSilent)
{
    int cell = 0;
    const Output output = Captured([&] { Test_Pointer(&cell, "LISP entry"); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

TEST_F(Console, WarningWaitsForOneLine)
{
    // The empty line answers the warning's pause. That the next read gives the second line shows
    // that the warning took one line and no more.
    Feed("\nnext answer\n");
    const Output output = Captured([] {
        Warning("chronometer already on!");
        EXPECT_STREQ(Input_Line(nullptr, nullptr), "next answer");
    });
    EXPECT_EQ(output.err, "\n\n\a -> Warning: chronometer already on!");
    EXPECT_EQ(output.out, PAUSE_PROMPT);
}

// ---- lines ---------------------------------------------------------------------------------------

TEST_F(Console, InputLineShowsPromptAndCopiesTheLine)
{
    Feed("  first answer \nsecond\ntail without newline");
    char copy[LINE_SIZE];
    const Output output = Captured([&] {
        char* answer = Input_Line("Keyword", copy);
        // Blanks at both ends are kept; only the newline is removed.
        EXPECT_STREQ(answer, "  first answer ");
        EXPECT_STREQ(copy, "  first answer ");
        // A null prompt prints nothing and the buffer is reused.
        EXPECT_EQ(Input_Line(nullptr, nullptr), answer);
        EXPECT_STREQ(answer, "second");
        EXPECT_STREQ(copy, "  first answer ");
        // The last line counts even without a newline; end of input is an error only when nothing
        // was read.
        EXPECT_STREQ(Input_Line(nullptr, nullptr), "tail without newline");
    });
    EXPECT_EQ(output.out, "\n  Keyword =? ");
    EXPECT_EQ(output.err, "");
}

TEST_F(Console, PauseTakesAnEmptyLine)
{
    Feed("\nafter\n");
    const Output output = Captured([] {
        Pause();
        EXPECT_STREQ(Input_Line(nullptr, nullptr), "after");
    });
    EXPECT_EQ(output.out, PAUSE_PROMPT);
    EXPECT_EQ(output.err, "");
}

TEST_F(Console, LongLinesAreRefusedWholeAndAskedAgain)
{
    // The longest line that still fits, as one place of the buffer is needed for the terminating
    // null.
    const std::string longest(LINE_SIZE - 1, 'a');
    struct Case {
        std::string input, answer;
        // Number of lines refused as too long before the answer was taken. In the last case an
        // empty line follows the refused one and is a valid answer.
        int refusals;
    } cases[] = {
        {longest + "\nnext\n", longest, 0},
        {longest + "b\nshort\n", "short", 1},
        // The rest of a long line is dropped, never taken as the next answer.
        {std::string(300, 'c') + "\n" + std::string(LINE_SIZE, 'd') + "\nok\n", "ok", 2},
        {std::string(LINE_SIZE, 'e') + "\n\n", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Feed(c.input);
        // The caller's buffer is exactly LINE_SIZE long; the guard bytes behind it must survive.
        std::array<char, LINE_SIZE + 16> copy;
        // The filler lets a write past the end show up as a changed byte.
        copy.fill('#');
        const Output output = Captured([&] { EXPECT_EQ(Input_Line("Name", copy.data()), c.answer); });
        EXPECT_STREQ(copy.data(), c.answer.c_str());
        for (size_t i = LINE_SIZE; i < copy.size(); ++i) EXPECT_EQ(copy[i], '#') << i;
        // The prompt appears once even after refusals: a long line is read again without asking
        // again, unlike the number and file prompts, which repeat theirs.
        EXPECT_EQ(output.out, "\n  Name =? ");
        EXPECT_EQ(output.err, Repeat(LONG_LINE, c.refusals));
    }
}

TEST_F(Console, LongLineThenEndOfInputIsAnError)
{
    // The input ends inside the long line, so the line is refused first and the next read then
    // finds nothing.
    Feed(std::string(100, 'x'));
    EXPECT_EXIT(As_Program([] { Input_Line(nullptr, nullptr); }), ExitedWithCode(1), Exactly(LONG_LINE + NO_STDIN));
}

TEST_F(Console, LongLineStartingWithBangEndsTheProgram)
{
    // The first character is tested before the length, so the program ends with status 0 and
    // without the notice for long lines.
    Feed("!" + std::string(150, 'x') + "\nnever read\n");
    EXPECT_EXIT(As_Program([] { Input_Line("Name", nullptr); }), ExitedWithCode(0), Exactly(USER_END));
}

// Every prompt ends the program on "!" (status 0) and on end of input (status 1), also after a refusal.
TEST_F(Console, EveryPromptEndsOnBangOrEndOfInput)
{
    const std::string existing = folder.file("exists");
    Write_File(existing, "x");
    struct Prompt {
        const char* name;
        std::function<void()> ask;
        // Empty together with the notice for prompts that accept any line. An empty refused answer
        // with a notice, as for Input_Float, means that the empty line itself is refused.
        std::string refused;  // an answer the prompt refuses, and its notice
        std::string notice;
    } prompts[] = {
        {"Input_Line", [] { Input_Line("Name", nullptr); }, "", ""},
        {"Pause", [] { Pause(); }, "", ""},
        {"Warning", [] { Warning("w"); }, "", ""},
        {"Input_Int", [] { Input_Int("Number"); }, "abc", INVALID},
        {"Input_Float", [] { Input_Float("Rate"); }, "", INVALID},
        {"Input_Answer", [] { Input_Answer("Go on"); }, "Y", YES_NO},
        {"Open_File", [] { Open_File("File", "rb"); }, folder.file("missing"), NO_FILE},
    };
    const std::string warning_prefix = "\n\n\a -> Warning: w";
    for (const Prompt& p : prompts) {
        SCOPED_TRACE(p.name);
        // Warning prints its message on the error stream before it waits, so that text comes ahead
        // of whatever ends the program.
        const std::string before = p.name == std::string("Warning") ? warning_prefix : "";
        Feed("!\n");
        EXPECT_EXIT(As_Program(p.ask), ExitedWithCode(0), Exactly(before + USER_END));
        // Text after the mark makes no difference. The second line names a real file, so a file
        // prompt that read on would succeed instead of ending.
        Feed("! stop now\n" + existing + "\n");
        EXPECT_EXIT(As_Program(p.ask), ExitedWithCode(0), Exactly(before + USER_END));
        Feed("");
        EXPECT_EXIT(As_Program(p.ask), ExitedWithCode(1), Exactly(before + NO_STDIN));
        // Prompts that take any line have no refusal to test, so the two cases below do not apply
        // to them.
        if (p.notice.empty()) continue;
        // After a refusal the prompt must still obey the mark and, in the case after it, the end
        // of input, instead of asking for ever.
        Feed(p.refused + "\n!\n");
        EXPECT_EXIT(As_Program(p.ask), ExitedWithCode(0), Exactly(p.notice + USER_END));
        Feed(p.refused + "\n");
        EXPECT_EXIT(As_Program(p.ask), ExitedWithCode(1), Exactly(p.notice + NO_STDIN));
    }
}

// ---- numbers, answers and files ------------------------------------------------------------------

TEST_F(Console, InputIntTakesTheLeadingIntegerAndRepeatsOtherwise)
{
    // The number at the start of the line counts and the rest is dropped, so 3.5 gives 3. A line
    // that does not start with a number is refused: the empty line and "abc" are the two refusals
    // before +5.
    struct Case {
        const char* input;
        int value;
        int refusals;
    } cases[] = {
        {" 42 and more\n", 42, 0},
        {"12abc\n", 12, 0},
        {"3.5\n", 3, 0},
        {"-7\n", -7, 0},
        {"\nabc\n+5\n", 5, 2},
        {"x12\n0\n", 0, 1},
        {"2147483647\n", 2147483647, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Feed(c.input);
        const Output output = Captured([&] { EXPECT_EQ(Input_Int("Frames"), c.value); });
        // One prompt for each refused line and one for the line taken.
        EXPECT_EQ(output.out, Repeat("\n  Frames =? ", c.refusals + 1));
        EXPECT_EQ(output.err, Repeat(INVALID, c.refusals));
    }
}

TEST_F(Console, InputFloatTakesTheLeadingNumberAndRepeatsOtherwise)
{
    // The expected values have exact binary forms, so they can be compared without a tolerance.
    struct Case {
        const char* input;
        float value;
        int refusals;
    } cases[] = {
        {"2.5\n", 2.5f, 0},
        {" -1e3 bpp\n", -1000.0f, 0},
        {".125\n", 0.125f, 0},
        {"rate\n\n7\n", 7.0f, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Feed(c.input);
        const Output output = Captured([&] { EXPECT_EQ(Input_Float("Rate"), c.value); });
        EXPECT_EQ(output.out, Repeat("\n  Rate =? ", c.refusals + 1));
        EXPECT_EQ(output.err, Repeat(INVALID, c.refusals));
    }
}

TEST_F(Console, InputAnswerTakesOnlyLowerCaseYOrN)
{
    // Only the first character decides, and it must be a small y or n: "no way" means no, while
    // "Y", an empty line and " yes" with its leading blank are refused.
    struct Case {
        const char* input;
        int value;
        int refusals;
    } cases[] = {
        {"Y\nyes\n", 1, 1},
        {"no way\n", 0, 0},
        {"\nN\n yes\nn\n", 0, 3},
        {"y\n", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Feed(c.input);
        const Output output = Captured([&] { EXPECT_EQ(Input_Answer("Save frames"), c.value); });
        EXPECT_EQ(output.out, Repeat("\n  Save frames? (y/n) -> ", c.refusals + 1));
        EXPECT_EQ(output.err, Repeat(YES_NO, c.refusals));
    }
}

TEST_F(Console, OpenFileAsksUntilTheWholeLineNamesAFile)
{
    // The blank inside the name shows that the whole line is the name.
    const fs::path source = folder.path() / "rate table.txt";
    Write_File(source.string(), "content");
    const std::string missing = folder.file("missing");
    // An empty line and a missing file are refused before the real name is taken, which makes two
    // notices and three prompts.
    Feed(std::string("\n").append(missing).append("\n").append(source.string()).append("\n"));
    FILE* file = nullptr;
    const Output output = Captured([&] { file = Open_File("Source", "rb"); });
    ASSERT_NE(file, nullptr);
    char text[16] = {};
    // One byte less than the buffer is read, so the zeros it started with still end the text.
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, file), 7u);
    EXPECT_STREQ(text, "content");
    std::fclose(file);
    EXPECT_EQ(output.out, Repeat("\n  Source =? ", 3));
    EXPECT_EQ(output.err, Repeat(NO_FILE, 2));
}

TEST_F(Console, OpenFileUsesTheGivenMode)
{
    const fs::path target = folder.path() / "sweep.txt";
    // The file does not exist yet, so opening it succeeds only if the write mode is passed on.
    Feed(target.string() + "\n");
    FILE* file = nullptr;
    Captured([&] { file = Open_File("Rate x PSNR file", "wt"); });
    ASSERT_NE(file, nullptr);
    std::fputs("0.2500   31.0000\n", file);
    std::fclose(file);
    EXPECT_EQ(Read_File(target.string()), "0.2500   31.0000\n");
}

// ---- command-line numbers ------------------------------------------------------------------------

// The message a refused argument throws, or "" when it was taken.
template <class Read>
std::string Refusal(const Read& read)
{
    // Only Codec_Error is taken for a refusal; any other exception goes through and fails the
    // test.
    try {
        read();
    } catch (const Codec_Error& error) {
        return error.what();
    }
    return "";
}

// Every number taken is read as atoi read it.
TEST(Argument_Int, TakesAWholeIntegerAsBefore)
{
    // The whole range of int is accepted, with blanks on either side. The lowest value is written
    // as a difference because 2147483648 does not fit an int and could not be negated as one.
    const struct {
        const char* text;
        int value;
    } cases[] = {{"128", 128},
                 {"0", 0},
                 {"-1", -1},
                 {"+5", 5},
                 {"007", 7},
                 {" \t42", 42},
                 {"12 ", 12},
                 {" 9\n", 9},
                 {"2147483647", 2147483647},
                 {"-2147483648", -2147483647 - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Argument_Int(c.text, "first_f"), c.value);
        EXPECT_EQ(std::atoi(c.text), c.value);
    }
}

TEST(Argument_Int, RefusesAnythingElseNamingTheArgument)
{
    // Covers values just outside int on both sides, trailing letters, fractions, exponents,
    // hexadecimal, two numbers, a sign alone, blanks and nothing at all. atoi would quietly read
    // many of these as a number, 128abc as 128 for example.
    for (const char* text : {"4294967296", "2147483648", "-2147483649", "99999999999999999999", "128abc", "3x", "1.0",
                             "1e3", "0x10", "12 3", "", " ", "-", "+", "O"}) {
        SCOPED_TRACE(text);
        // The message repeats the argument exactly as given, so blanks and an empty text show up
        // unchanged.
        EXPECT_EQ(Refusal([&] { Argument_Int(text, "first_f"); }), std::string("invalid number for first_f: ") + text);
    }
    EXPECT_EQ(Refusal([] { Argument_Int("8x", "pixels/line"); }), "invalid number for pixels/line: 8x");
}

// Every number taken is read as atof read it, rounded to a float.
TEST(Argument_Float, TakesAWholeFiniteNumberAsBefore)
{
    // Hexadecimal is accepted here, unlike for integers: 0x1p3 is 1 * 2^3 = 8. The last text
    // rounds to the largest float and is still finite.
    const struct {
        const char* text;
        float value;
    } cases[] = {{"0.5", 0.5f},
                 {"0", 0},
                 {"-1", -1},
                 {"1e1", 10},
                 {".125", 0.125f},
                 {" 2.5", 2.5f},
                 {"1.9 ", 1.9f},
                 {"0x1p3", 8},
                 {"1e-50", 0},  // below the smallest float: 0, not an error
                 {"3.4028235e38", std::numeric_limits<float>::max()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Argument_Float(c.text, "bpp_rate"), c.value);
        EXPECT_EQ(static_cast<float>(std::atof(c.text)), c.value);
    }
}

TEST(Argument_Float, RefusesAnythingElseNamingTheArgument)
{
    // The range is that of float, not double: 3.5e38 is a valid double but lies above the largest
    // float, about 3.4028e38. Infinity and nan are refused even though the C library can read
    // them.
    for (const char* text : {"O.5", "0.5x", "1,5", "1.5.", "e5", ".", "", " ", "1e39", "-1e39", "3.5e38", "inf",
                             "-infinity", "nan", "1 2"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Refusal([&] { Argument_Float(text, "bpp_rate"); }),
                  std::string("invalid number for bpp_rate: ") + text);
    }
}

// ---- stopwatch -----------------------------------------------------------------------------------

TEST(Print_Elapsed, HoursMinutesAndSecondsInWords)
{
    // Seconds have two decimals and are padded to five characters, hence the blank before 0.00.
    // Once there are hours the minutes are shown even when 0, and 0 takes the singular. 3725.25 is
    // 3600 + 2 * 60 + 5.25.
    struct Case {
        float seconds;
        const char* text;
    } cases[] = {
        {0.0f, " 0.00 seconds.\n"},
        {12.5f, "12.50 seconds.\n"},
        {59.99f, "59.99 seconds.\n"},
        {61.0f, "1 minute, and  1.00 seconds.\n"},
        {120.0f, "2 minutes, and  0.00 seconds.\n"},
        {3600.0f, "1 hour, 0 minute, and  0.00 seconds.\n"},
        {3725.25f, "1 hour, 2 minutes, and  5.25 seconds.\n"},
        {7260.0f, "2 hours, 1 minute, and  0.00 seconds.\n"},
        {360061.5f, "100 hours, 1 minute, and  1.50 seconds.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // The text and its printed form are both checked, so the two functions cannot drift apart.
        EXPECT_EQ(Elapsed_Text(nullptr, c.seconds), c.text);
        EXPECT_EQ(Captured([&] { Print_Elapsed(nullptr, c.seconds); }).out, c.text);
    }
    EXPECT_EQ(Elapsed_Text(" Image compressed in", 12.5f), "  Image compressed in 12.50 seconds.\n");
    EXPECT_EQ(Captured([] { Print_Elapsed(" Image compressed in", 12.5f); }).out,
              "  Image compressed in 12.50 seconds.\n");
}

TEST(Chronometer, StartsStoppedAndDisplaysItsAccumulatedTime)
{
    Chronometer clock;
    EXPECT_EQ(clock.running, 0);
    EXPECT_EQ(clock.accumulated, 0u);
    // Set directly to 61 seconds in clock ticks, so that the displayed time is exact and does not
    // depend on the machine.
    clock.accumulated = 61 * CLOCKS_PER_SEC;
    const Output output = Captured([&] { clock.display(" Total execution time (I/O included) ="); });
    EXPECT_EQ(output.out, "  Total execution time (I/O included) = 1 minute, and  1.00 seconds.\n");
    EXPECT_EQ(clock.accumulated, 61u * CLOCKS_PER_SEC);
    EXPECT_EQ(clock.running, 0);
}

// The chronometer counts processor time as std::clock() does, in the same 32 bits.
uint32_t Ticks()
{
    // The cut to 32 bits wraps round, after about 71 minutes where a second has a million ticks.
    // Unsigned differences stay right across one wrap, so spans are subtracted and clock values
    // are not compared directly.
    return static_cast<uint32_t>(std::clock());
}

// Spends at least `ticks` of processor time; returns the ticks that passed in between, as measured here.
uint32_t Busy(uint32_t ticks)
{
    // Waits by working, because processor time does not advance while a process sleeps. The result
    // may exceed the time asked for.
    const uint32_t begin = Ticks();
    // Volatile, so that the compiler has to keep the additions.
    volatile uint32_t sink = 0;
    while (Ticks() - begin < ticks) sink = sink + 1;
    return Ticks() - begin;
}

TEST(Chronometer, RunsAddUp)
{
    // Processor time measured around and inside each run bounds what the run may add, whatever the load.
    constexpr uint32_t RUN = CLOCKS_PER_SEC / 50;
    // Not zero, so that a start that cleared the earlier time would be noticed.
    constexpr uint32_t EARLIER = 5 * CLOCKS_PER_SEC;  // finished runs before this test
    Chronometer clock;
    clock.accumulated = EARLIER;
    uint32_t total = EARLIER;
    const Output output = Captured([&] {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            // Read before start() and again after stop(), so the span encloses the run and gives
            // its upper bound. The time measured by Busy lies within the run and gives the lower
            // bound.
            const uint32_t before = Ticks();
            clock.start();
            EXPECT_EQ(clock.running, 1);
            const uint32_t inside = Busy(RUN);
            // While running, the time so far counts on top of the finished runs.
            const float so_far = clock.elapsed_seconds();
            EXPECT_GE(so_far, float(total + inside) / float(CLOCKS_PER_SEC));
            // Processor time is read after elapsed_seconds() returned, so it cannot be less than
            // what the clock saw.
            EXPECT_LE(so_far, float(total + (Ticks() - before)) / float(CLOCKS_PER_SEC));
            // The finished total stays as it was until stop() adds the run to it.
            EXPECT_EQ(clock.accumulated, total);
            Busy(RUN);
            clock.stop();
            const uint32_t around = Ticks() - before;
            EXPECT_EQ(clock.running, 0);
            // The second Busy adds at least RUN to the time already measured inside.
            EXPECT_GE(clock.accumulated - total, inside + RUN);
            EXPECT_LE(clock.accumulated - total, around);
            // The exact length of a run cannot be foretold, so the next round builds on the value
            // the clock reached.
            total = clock.accumulated;
        }
    });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // Stopped, it stands still.
    Busy(RUN);
    // More processor time has passed since the stop, and neither the stored total nor the seconds
    // derived from it may have moved.
    EXPECT_EQ(clock.accumulated, total);
    EXPECT_EQ(clock.elapsed_seconds(), float(total) / float(CLOCKS_PER_SEC));
}

TEST(Chronometer, DisplayWhileRunningKeepsItRunning)
{
    Chronometer clock;
    clock.start();
    const uint32_t started = clock.start_clock;
    const std::string out = Captured([&] { clock.display(" Phase"); }).out;
    // The time itself varies, so only the fixed start and the last 10 characters, " seconds." with
    // its newline, are compared.
    EXPECT_EQ(out.rfind("  Phase ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 10), " seconds.\n") << out;
    EXPECT_EQ(clock.running, 1);
    // An unchanged start shows that display() reads the running time without a hidden stop and
    // start.
    EXPECT_EQ(clock.start_clock, started);
}

TEST_F(Console, StartingARunningChronometerWarnsAndKeepsTheFirstStart)
{
    Chronometer clock;
    // One empty line for the pause that the warning makes; without it the prompt would meet the
    // end of input and raise an error.
    Feed("\n");
    const Output output = Captured([&] {
        clock.start("First");
        clock.start_clock = 12345;  // marks the first start
        clock.start("Second");
    });
    EXPECT_EQ(clock.start_clock, 12345u);
    // The second label is printed although the clock is already on, and the warning's pause comes
    // after it.
    EXPECT_EQ(output.out, "First\nSecond\n" + PAUSE_PROMPT);
    EXPECT_EQ(output.err, "\n\n\a -> Warning: chronometer already on!");
    EXPECT_EQ(clock.running, 1);
    // Nothing is added by the refused start; only stop() adds to the total.
    EXPECT_EQ(clock.accumulated, 0u);
}

TEST_F(Console, StoppingAStoppedChronometerWarnsAndAddsNothing)
{
    Chronometer clock;
    Feed("\n");
    uint32_t after_first = 0;
    const Output output = Captured([&] {
        clock.start();
        clock.stop();
        // Taken between the two stops, as the length of the first run is known only then. The
        // second stop must leave this value unchanged.
        after_first = clock.accumulated;
        clock.stop();
    });
    EXPECT_EQ(output.out, PAUSE_PROMPT);
    EXPECT_EQ(output.err, "\n\n\a -> Warning: chronometer already off!");
    EXPECT_EQ(clock.running, 0);
    EXPECT_EQ(clock.accumulated, after_first);
}

}  // namespace
