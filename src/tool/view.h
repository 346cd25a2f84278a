// codec3D view: the viewer's page and one container served on the loopback, with range requests.
#pragma once

#include <string>

struct View_Options {
    int port = 8030;                   // 0: any free port
    std::string listen = "127.0.0.1";  // the address to listen on; beyond the loopback only when asked
    std::string page;                  // the built page's folder; empty: where the build or install put it
};

// Serves until interrupted; prints the page's address, then one line per request.
void View(const std::string& file, const View_Options& options, const char* program);
