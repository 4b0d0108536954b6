// fakecms: the fake CMS as a program, for scripts and benchmarks.
//
//   fakecms [-addr 127.0.0.1:0] [-token T] [-items N] [-pages N]
//
// Prints "fakecms listening on http://127.0.0.1:<port>" once it accepts requests, then serves
// until it is interrupted or its standard input closes. -items puts N entries into collection 1
// ("articles"), -pages N pages under one root page.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "internal/cms/fakecms.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0", token;
  long items = 0, pages = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.starts_with("-")) a.erase(0, 1);
    std::string v;
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      std::fprintf(stderr, "fakecms: flag needs a value: -%s\n", a.c_str());
      return 2;
    }
    if (a == "addr") {
      addr = v;
    } else if (a == "token") {
      token = v;
    } else if (a == "items") {
      items = std::strtol(v.c_str(), nullptr, 10);
    } else if (a == "pages") {
      pages = std::strtol(v.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "fakecms: unknown flag -%s\n", a.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tp::cms::fake::FakeCMS cms(addr);
  cms.Edit([&](tp::cms::fake::State& st) {
    if (!token.empty()) st.token = token;
    tp::cms::Collection c;
    c.ID = 1;
    c.Slug = "articles";
    c.Name = "Articles";
    c.Fields = {{"title", "Title", "text", true, {}, 0}, {"body", "Body", "richtext", false, {}, 0}};
    st.schema.Version = "1";
    st.schema.Collections = {c};
    st.schema.Languages = {"en"};
  });
  for (long i = 0; i < items; ++i) {
    tp::cms::Item it;
    it.Data = {{"title", "Article " + std::to_string(i + 1)}, {"body", "<p>text</p>"}};
    it.Published = true;
    cms.AddItem(1, it);
  }
  if (pages > 0) {
    tp::cms::Page root;
    root.Title = "Home";
    root.Path = "/";
    int64_t rootID = cms.AddPage(root);
    for (long i = 0; i < pages; ++i) {
      tp::cms::Page p;
      p.ParentID = rootID;
      p.RootID = rootID;
      p.Slug = "page-" + std::to_string(i + 1);
      p.Title = "Page " + std::to_string(i + 1);
      p.Path = "/" + p.Slug;
      cms.AddPage(p);
    }
  }
  std::printf("fakecms listening on %s\n", cms.URL().c_str());
  std::fflush(stdout);
  // Ends on SIGINT/SIGTERM, or when standard input reaches its end (the parent went away).
  std::thread([&set] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
