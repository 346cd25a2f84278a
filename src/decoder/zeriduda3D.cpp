// zeriduda3D: decodes a coded file at any rate up to the coded one, then compares or saves the frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder3D.h"

namespace {
enum class Mode { compare_arguments, save_arguments, interactive, rate_sweep };

struct Session {
    Mode mode = Mode::interactive;
    bool comparing = false;
    float squared_peak = 0;
    FILE* results = nullptr;  // rate x PSNR lines of the sweep
    float last_rate = 0;
    float increment = 0;
};

void Print_Usage(const char* program)
{
    std::printf("\n* Usage to compare the recovered image with the original:\n\n%s  coded_file "
                "original_sequence_keyword  first_f last_f bpp_rate t_level a_level\n",
                program);
    std::printf("\n* Usage to save the recovered image:\n\n%s -s  coded_file new_sequence_keyword first_f last_f "
                "bpp_rate t_level a_level",
                program);
    std::printf("\n\nFor lossless recovery use bpp_rate = 0");
    std::puts(" \n");
}

// The rate of a sweep must grow, or the same decoding would repeat without end; an increment lost
// in the rounding of the largest rate the sweep can reach does not make it grow.
float Input_Increment(float first_rate, float last_rate)
{
    const float largest = std::max({std::fabs(first_rate), std::fabs(last_rate), 16.0f});
    for (;;) {
        const float increment = Input_Float("Rate increment");
        if (first_rate > last_rate) return increment;
        if (increment <= 0)
            std::fputs("The rate increment must be above 0: please repeat input.\n", stderr);
        else if (static_cast<float>(largest + increment) == largest)
            std::fputs("The rate increment is too small to change the rate: please repeat input.\n", stderr);
        else
            return increment;
    }
}

Session From_Prompts()
{
    Session session;
    session.mode = Input_Answer("Interactive mode") ? Mode::interactive : Mode::rate_sweep;
    Input_Line("Name of the codefile", cod_file);
    session.comparing =
        session.mode == Mode::rate_sweep || Input_Answer("Recovered sequence will be compared to original");
    if (session.comparing) Input_Line("File with original Sequence", seq_keyword);
    if (session.mode == Mode::rate_sweep) {
        session.results = Open_File("File with rate x PSNR results", "wt");
        bit_rate = Input_Float("First rate (bits/pixel)");
        session.last_rate = Input_Float("Last rate  (bits/pixel)");
        session.increment = Input_Increment(bit_rate, session.last_rate);
    }
    return session;
}

Session From_Arguments(int argc, char** argv)
{
    Session session;
    if (argc == 4) {
        session.mode = Mode::compare_arguments;
        session.comparing = true;
        session.squared_peak = 65025;
        cod_file = argv[1];
        seq_keyword = argv[2];
        bit_rate = static_cast<float>(std::atof(argv[3]));
    } else {
        if (std::strncmp(argv[1], "-s", 2) != 0) Error("invalid command-line option");
        session.mode = Mode::save_arguments;
        cod_file = argv[2];
        new_keyword = argv[3];
        bit_rate = static_cast<float>(std::atoi(argv[4]));
    }
    return session;
}

void Set_Squared_Peak(Session& session)
{
    if (!session.comparing || session.squared_peak != 0) return;
    if (pel_bytes == 1) {
        session.squared_peak = 65025;
    } else {
        const float peak = Input_Float("Peak value for PSNR computations");
        session.squared_peak = peak * peak;
    }
}

// Returns whether another decoding follows.
bool Finish_Decoding(Session& session, double psnr)
{
    switch (session.mode) {
    case Mode::interactive:
        if (Input_Answer("Save new image to disk")) {
            Input_Line("Name of the new image file", new_keyword);
            image.write_sequence(new_keyword);
        }
        return Input_Answer("Test new rate");
    case Mode::save_arguments:
        image.write_sequence(new_keyword);
        return false;
    case Mode::compare_arguments:
        return false;
    case Mode::rate_sweep: {
        std::fprintf(session.results, "%9.4f %9.4f\n", bit_rate, psnr);
        const double next_rate = double(bit_rate) + double(session.increment);
        bit_rate = static_cast<float>(next_rate);
        return next_rate <= session.last_rate;
    }
    }
    return false;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2) {
        Print_Usage(argv[0]);
        return 0;
    }
    std::printf("\n\t* Please read the file `README' for instructions\n\n\t* Use `%s -u' for command-line usage "
                "information\n\n",
                argv[0]);
    Session session = argc == 4 || argc == 5 ? From_Arguments(argc, argv) : From_Prompts();
    for (bool again = true; again;) {
        int first_frame = 0, last_frame = 0;
        Start_Decoding(session.mode == Mode::interactive, first_frame, last_frame);
        Set_Squared_Peak(session);
        Recover_Volume(first_frame, last_frame);
        double psnr = 0;
        if (session.comparing) {
            std::printf("\n  Rate =%6.3f bits/pixel --> ", data_file.bytes_used * double(rate_mult));
            psnr = image.compare(seq_keyword, session.squared_peak);
        }
        total_time.display("\n  Total execution time (I/O included) =");
        again = Finish_Decoding(session, psnr);
    }
    // A results file cut short by a full disk must not pass for a complete sweep.
    if (session.results != nullptr && std::fclose(session.results) != 0)
        Error("cannot write to the rate x PSNR file");
    std::puts(" ");
    return 0;
}
