// An output written under a temporary name in its own folder and renamed only when complete, so that
// a failed or interrupted run leaves no partial file and never touches an existing one by accident.
#pragma once

#include <string>
#include <vector>

class Output_File {
  public:
    // Refuses, with or without `force`, an output that is a folder, a device, a FIFO or a socket, or
    // that is one of the `inputs`; refuses an existing `path` (a link too, never followed) unless
    // `force`. Removes the temporaries that killed runs left beside `path`. The temporary name keeps
    // the extension of `path` and names the run, so that runs at once never touch each other's.
    Output_File(const std::string& path, bool force, const std::vector<std::string>& inputs = {});
    ~Output_File();  // removes the temporary file unless committed
    Output_File(const Output_File&) = delete;
    Output_File& operator=(const Output_File&) = delete;

    const std::string& temporary() const { return temporary_path; }
    // Renames the temporary file to the output; without `force` it never replaces a file that
    // appeared meanwhile.
    void commit();

  private:
    std::string path;
    std::string temporary_path;
    bool force;
    bool committed = false;
};

// The prefix of the temporary files of `output`'s runs, before "<process id>-<6 characters><extension>".
std::string Temporary_Prefix(const std::string& output);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the outputs being written before
// they end the program, so that an interrupted run leaves nothing behind.
void Remove_Temporaries_On_Signals();
