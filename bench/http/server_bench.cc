// A tiny server for load tests: "GET /healthz" answers a fixed JSON through Server and Mux.
// Usage: http_bench [-addr host:port] [-io n]; stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/http/http.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:18090";
  int io = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-addr") addr = argv[i + 1];
    if (k == "-io") io = std::atoi(argv[i + 1]);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tp::http::Mux mux;
  mux.Handle("GET /healthz", [](tp::http::ResponseWriter& w, tp::http::Request&) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    w.Write("{\"status\":\"ok\"}\n");
  });
  tp::http::ServerConfig cfg;
  cfg.Addr = addr;
  cfg.IOThreads = io;
  cfg.Handler = [&mux](tp::http::ResponseWriter& w, tp::http::Request& r) { mux.ServeHTTP(w, r); };
  tp::http::Server srv(cfg);
  if (auto err = srv.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(std::chrono::seconds(2));
  serving.join();
  return 0;
}
