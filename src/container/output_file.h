// An output written under a temporary name in its own folder and renamed only when complete, so that
// a failed or interrupted run leaves no partial file and never touches an existing one by accident.
#pragma once

#include <string>

class Output_File {
  public:
    // Refuses an existing `path` unless `force`; the temporary name keeps the extension of `path`.
    Output_File(const std::string& path, bool force);
    ~Output_File();  // removes the temporary file unless committed
    Output_File(const Output_File&) = delete;
    Output_File& operator=(const Output_File&) = delete;

    const std::string& temporary() const { return temporary_path; }
    void commit();  // renames the temporary file to the output

  private:
    std::string path;
    std::string temporary_path;
    bool committed = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the outputs being written before
// they end the program, so that an interrupted run leaves nothing behind.
void Remove_Temporaries_On_Signals();
