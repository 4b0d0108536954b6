// An in-memory ResponseWriter for the package's tests.
#pragma once

#include "internal/http/http.h"

namespace tp::http {

// Keeps the first status and gathers body bytes in memory; a Write before any WriteHeader settles
// the status at 200.
class Recorder final : public ResponseWriter {
 public:
  Header& Headers() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  std::shared_ptr<Stream> StartStream(int) override { return nullptr; }

  Header h;
  // 0 means none set yet, so WriteHeader(500) after a Write leaves 200.
  int status = 0;
  std::string body;
};

}  // namespace tp::http
