// zeriduda3D: decodes a coded file at any rate up to the coded one, then compares or saves the frames.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decoder3D.h"
#include "rate_sweep.h"

namespace {
// Answers at the prompts outlive the decodings, as arguments do.
char names[3][LINE_SIZE];

enum class Mode { compare_arguments, save_arguments, interactive, rate_sweep };

struct Session {
    Mode mode = Mode::interactive;
    bool comparing = false;
    float squared_peak = 0;
    FILE* results = nullptr;  // rate x PSNR lines of the sweep
    float rate = 0;           // the sweep's rate as asked, before a rate of 0 or less becomes the lossless one
    float increment = 0;
    int decodings = 0;  // left in the sweep
    double psnr = 0;    // of the whole volume, in the last comparison
};

void Print_Usage(const char* program)
{
    // The sizes, frames and levels come from the coded file: the command line names the rest.
    std::printf("\n* Usage to compare the recovered image with the original:\n\n%s  coded_file "
                "original_sequence_keyword  bpp_rate\n",
                program);
    std::printf("\n* Usage to save the recovered image:\n\n%s -s  coded_file new_sequence_keyword bpp_rate", program);
    std::printf("\n\nFor lossless recovery use bpp_rate = 0");
    std::puts(" \n");
}

// Asks until the increment ends the sweep, and gives the sweep's decodings.
int Input_Increment(float first_rate, float last_rate, float& increment)
{
    for (;;) {
        increment = Input_Float("Rate increment");
        const Sweep_Count sweep = Count_Sweep(first_rate, last_rate, increment);
        switch (sweep.end) {
        case Sweep_End::reached:
            return sweep.decodings;
        case Sweep_End::not_advancing:
            std::fputs("The rate increment must be above 0: please repeat input.\n", stderr);
            break;
        case Sweep_End::rounded_away:
            std::fputs("The rate increment is too small to change the rate: please repeat input.\n", stderr);
            break;
        case Sweep_End::too_long:
            std::fprintf(stderr, "The rate increment cannot end the sweep within %d decodings: please repeat input.\n",
                         MAX_SWEEP_DECODINGS);
            break;
        }
    }
}

Session From_Prompts(Decoder_Parameters& p)
{
    Session session;
    session.mode = Input_Answer("Interactive mode") ? Mode::interactive : Mode::rate_sweep;
    Input_Line("Name of the codefile", names[0]);
    p.cod_file = names[0];
    session.comparing =
        session.mode == Mode::rate_sweep || Input_Answer("Recovered sequence will be compared to original");
    if (session.comparing) {
        Input_Line("File with original Sequence", names[1]);
        p.seq_keyword = names[1];
    }
    if (session.mode == Mode::rate_sweep) {
        session.results = Open_File("File with rate x PSNR results", "wt");
        session.rate = p.bit_rate = Input_Float("First rate (bits/pixel)");
        const float last_rate = Input_Float("Last rate  (bits/pixel)");
        session.decodings = Input_Increment(session.rate, last_rate, session.increment);
    }
    return session;
}

Session From_Arguments(int argc, char** argv, Decoder_Parameters& p)
{
    Session session;
    if (argc == 4) {
        session.mode = Mode::compare_arguments;
        session.comparing = true;
        session.squared_peak = 65025;
        p.cod_file = argv[1];
        p.seq_keyword = argv[2];
        p.bit_rate = Argument_Float(argv[3], "bpp_rate");
    } else {
        if (std::strncmp(argv[1], "-s", 2) != 0) Error("invalid command-line option");
        session.mode = Mode::save_arguments;
        p.cod_file = argv[2];
        p.new_keyword = argv[3];
        p.bit_rate = std::trunc(Argument_Float(argv[4], "bpp_rate"));  // only its whole bits count
    }
    return session;
}

void Set_Squared_Peak(Session& session, int pel_bytes)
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
bool Finish_Decoding(Session& session, Decoder_Parameters& p, Image_BW& image)
{
    switch (session.mode) {
    case Mode::interactive:
        if (Input_Answer("Save new image to disk")) {
            Input_Line("Name of the new image file", names[2]);
            image.write_sequence(names[2]);
        }
        return Input_Answer("Test new rate");
    case Mode::save_arguments:
        image.write_sequence(p.new_keyword);
        return false;
    case Mode::compare_arguments:
        return false;
    case Mode::rate_sweep: {
        std::fprintf(session.results, "%9.4f %9.4f\n", p.bit_rate, session.psnr);
        if (--session.decodings == 0) return false;
        // The sweep steps from the rates asked, as its count does: the lossless rate that a rate of 0 or
        // less decodes at is no step of it.
        session.rate = p.bit_rate = static_cast<float>(Sweep_Sum(session.rate, session.increment));
        return true;
    }
    }
    return false;
}

int Decode_Session(int argc, char** argv)
{
    Decoder_Program program;  // its volume's storage is reused by every decoding
    program.image.threads = Program_Threads();
    Decoder_Parameters p;
    Session session = argc == 4 || argc == 5 ? From_Arguments(argc, argv, p) : From_Prompts(p);
    for (bool again = true; again;) {
        Start_Decoding(program, p, session.mode == Mode::interactive);
        Set_Squared_Peak(session, p.header.pel_bytes);
        Recover_Volume(program, p);
        session.psnr = 0;
        if (session.comparing) {
            std::printf("\n  Rate =%6.3f bits/pixel --> ", program.data_file.bytes_used * double(p.rate_mult));
            session.psnr = program.image.compare(p.seq_keyword, session.squared_peak);
        }
        program.total_time.display("\n  Total execution time (I/O included) =");
        again = Finish_Decoding(session, p, program.image);
    }
    // A results file cut short by a full disk must not pass for a complete sweep.
    if (session.results != nullptr && std::fclose(session.results) != 0) Error("cannot write to the rate x PSNR file");
    std::puts(" ");
    return 0;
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
    return Guarded_Main([&] { return Decode_Session(argc, argv); });
}
