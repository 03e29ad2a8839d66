// pelbase_demo_server: serves on 127.0.0.1 (an ephemeral port) until it is stopped (SIGTERM, SIGINT
// or end of its standard input when --until-eof is given).
//
//   pelbase_demo_server [--folder DIR] [--port-file FILE] [--until-eof]
//
//   /bytes/N        N bytes (repeating 0..255) with Content-Length, streamed in 1 MiB pieces
//   /files/NAME     a file of DIR
//
// Prints "http://127.0.0.1:PORT" on its standard output (and into FILE) once it accepts connections.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

namespace {

httplib::Server* g_server = nullptr;

void stop(int) {
  if (g_server) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, port_file;
  bool until_eof = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (a == "--port-file" && i + 1 < argc) port_file = argv[++i];
    else if (a == "--until-eof") until_eof = true;
    else {
      std::fprintf(stderr, "usage: pelbase_demo_server [--folder DIR] [--port-file FILE] [--until-eof]\n");
      return 2;
    }
  }
  static char block[1 << 20];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>(i & 0xFF);

  httplib::Server server;
  server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t total = std::stoull(req.matches[1]);
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t start = offset % sizeof block;
                               const size_t n = std::min(length, sizeof block - start);
                               return sink.write(block + start, n);
                             });
  });
  if (!folder.empty() && !server.set_mount_point("/files", folder)) {
    std::fprintf(stderr, "pelbase_demo_server: cannot serve %s\n", folder.c_str());
    return 1;
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "pelbase_demo_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  g_server = &server;
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  std::thread watcher;
  if (until_eof) {
    watcher = std::thread([&server] {
      char c;
      while (std::cin.get(c)) {
      }
      server.stop();
    });
    watcher.detach();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (!port_file.empty()) std::ofstream(port_file) << url << "\n";
  std::cout << url << std::endl;
  server.listen_after_bind();
  return 0;
}
