/*
 * Serves a web page and one container over HTTP until the server stops. View opens the container
 * first, then finds the page, sets up the handlers and binds the port, so that a bad file, an
 * absent page or a taken port is reported before an address is printed. The page's files come from
 * a mounted folder, while the container is streamed from disk in pieces as the requests' ranges
 * ask. The size read at the start is used for every response, so the file must not change while it
 * is served.
 */
#include "view.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "zv3_container.h"

namespace fs = std::filesystem;

namespace {
[[noreturn]] void Fail(const std::string& message)
{
    throw Codec_Error(message);
}

// The built page: the folder asked for, else the one installed beside the program, else the source
// tree's build of it.
fs::path Page_Folder(const std::string& asked, const char* program)
{
    std::vector<fs::path> places;
    // A folder that was asked for is the only place tried, so a mistake in it is reported rather
    // than hidden by another page found elsewhere.
    if (!asked.empty()) {
        places.push_back(asked);
    } else {
        std::error_code error;
        const fs::path self = fs::canonical(fs::path("/proc/self/exe"), error);
        // Two parents go from the program's file to its folder and on to the folder above, where
        // the installed page's path is joined.
        if (!error) places.push_back(self.parent_path().parent_path() / CODEC_INSTALLED_WEB_DIR);
        places.push_back(CODEC_WEB_DIR);
    }
    for (const fs::path& place : places)
        if (fs::is_regular_file(place / "index.html") && fs::is_regular_file(place / "zv3_wasm.wasm")) return place;
    Fail(std::string("the viewer's page is not built") + (asked.empty() ? "" : " in " + asked) +
         ": build the wasm preset, then run npm ci and npm run build in web/, or give --page DIR (" + program +
         " view --help)");
}

}  // namespace

void View(const std::string& file, const View_Options& options, const char* program)
{
    const uint64_t size = Container_Reader(file).file_size();  // a damaged container is refused here
    const fs::path page = Page_Folder(options.page, program);
    // One fixed name: the handler's path is a pattern, which a file's own name could break.
    const std::string served = "/container.zv3";
    httplib::Server server;
    if (!server.set_mount_point("/", page.string())) Fail("cannot serve the page from " + page.string());
    server.Get(served, [file, size](const httplib::Request&, httplib::Response& response) {
        // Each request opens the file for itself, because requests may run on several threads and
        // a shared stream would mix up their positions. The shared pointer keeps it open for the
        // provider, which must be copyable as a stream is not.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        response.set_header("Accept-Ranges", "bytes");
        response.set_content_provider(size_t(size), "application/octet-stream",
                                      [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // At most 1 MiB is read per call, whatever the range,
                                          // and the library calls again for the rest: 3000000
                                          // bytes go as 1048576, 1048576 and 902848.
                                          std::vector<char> bytes(std::min<size_t>(length, 1 << 20));
                                          in->seekg(std::streamoff(offset));
                                          // A short read returns false, which ends the transfer
                                          // instead of sending bytes that were not read.
                                          if (!in->read(bytes.data(), std::streamsize(bytes.size()))) return false;
                                          return sink.write(bytes.data(), bytes.size());
                                      });
    });
    // One line per request: what a test reads to see the ranges asked for.
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        // A response streamed by a provider has an empty body, so its size is taken from
        // Content-Length where that is set.
        std::printf("%s %s %s -> %d, %zu bytes\n", request.method.c_str(), request.path.c_str(),
                    request.get_header_value("Range").c_str(), response.status,
                    response.has_header("Content-Length")
                        ? size_t(std::stoull(response.get_header_value("Content-Length")))
                        : response.body.size());
        std::fflush(stdout);
    });
    // For port 0 the system picks a free port and the call binds it at once; a negative result
    // means failure. A fixed port is bound in the condition below.
    const int port = options.port == 0 ? server.bind_to_any_port(options.listen) : options.port;
    if (port < 0 || (options.port != 0 && !server.bind_to_port(options.listen, options.port)))
        Fail("cannot listen on " + options.listen + " port " + std::to_string(options.port) +
             ": is the port taken or the address not this machine's?");
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's: ::1
    // becomes [::1].
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    // Printed after the binding, when the port is known even if 0 was asked for. The + 1 drops the
    // leading slash of the served path.
    std::printf("viewing %s at http://%s:%d/?file=%s (Ctrl-C stops)\n", file.c_str(), host.c_str(), port,
                served.c_str() + 1);
    std::fflush(stdout);
    // Blocks here for as long as the server runs.
    if (!server.listen_after_bind()) Fail("the server stopped on an error");
}
