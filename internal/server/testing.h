// Test helpers of package server: a response recorder.
#pragma once

#include <memory>
#include <string>

#include "internal/http/http.h"

namespace tp::server {

// Records what a handler writes.
class Recorder : public http::ResponseWriter {
 public:
  http::Header headers;
  int status = 0;
  std::string body;

  http::Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  std::shared_ptr<http::Stream> StartStream(int) override { return nullptr; }
};

}  // namespace tp::server
