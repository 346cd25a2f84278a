// The decoding side of the tree coder: the four transitions read the decisions and rebuild the
// coefficients from them.
#pragma once

#include "coded_file.h"
#include "tree_coder.h"

class Tree_Decoder : public Tree_Coder<Tree_Decoder> {
  public:
    Tree_Decoder(Image_BW& volume, Decoder& coder) : Tree_Coder(volume), data_file(coder) {}

    int Node_Transition(int state, const Image_Coord& pos, int* count);
    void Output_Signs(int count, int mask, const Image_Coord& pos);
    int Desc_Transition(int state, const Image_Coord& pos);
    void Prefetch_Sets(const Tree_Node&) {}  // the decoder's descendant tests read no storage
    void Process_Bits(int mask, const Image_Coord& pos);
    long coded_bytes() const { return data_file.bytes_used; }
    bool Budget_Spent() const { return data_file.bytes_used >= byte_budget; }

    Decoder& data_file;

  private:
    void Set_Member(const Image_Coord& pos, int i, int value)
    {
        if (narrow != nullptr)
            narrow[Group_Index(pos.x, pos.y, pos.z) + i] = static_cast<int16_t>(value);
        else
            image.coeff[pos.x + SHF_x[i]][pos.y + SHF_y[i]][pos.z] = value;
    }
};

// Reads and checks the header of the coded data that `data_file` has just opened.
Coded_Header Read_Header(Decoder& data_file);
// Decodes up to the budget into `image` (made the zero volume of the header first), closes the coded
// data and inverts the transform. Tells `report` the phases and their times, as the decoder program
// prints them, and notices when the budget lies beyond the coded data.
void Decode_Image(Image_BW& image, Decoder& data_file, const Coded_Header& header, long byte_budget,
                  const Report& report, const Progress& progress = {});
