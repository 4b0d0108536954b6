// The response writer of the HTTP/1.1 server (writer.h): what a handler writes becomes commands
// of its connection, counted in the request memory until the client takes them.
#include "internal/http/writer.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio.hpp>

#include "internal/base/log.h"
#include "internal/http/conn.h"
#include "internal/http/internal.h"
#include "internal/http/wire.h"

namespace tp::http::internal {

namespace {

constexpr size_t kMaxBuffered = 1 << 20;        // a reply body kept before it streams
constexpr size_t kStreamFlushBytes = 64 << 10;  // chunk size once streaming

const char kInternalErrorBody[] = "{\"code\":\"common.internalError\",\"error\":\"internal error\"}\n";
// The answer to a request that the request memory cannot take now, and when to try again.
constexpr std::string_view CodeBusy = "common.busy";
const std::string kBusyBody =
    "{\"code\":\"" + std::string(CodeBusy) + "\",\"error\":\"the server is busy – try again shortly\"}\n";
const char kBusyRetry[] = "5";

}  // namespace

OwnAnswer BusyAnswer() {
  OwnAnswer a;
  a.status = 503;
  a.headers.Set("Content-Type", "application/json; charset=utf-8");
  a.headers.Set("Retry-After", kBusyRetry);
  a.headers.Set("Cache-Control", "no-store");
  a.body = kBusyBody;
  return a;
}

void Dress(const ServerConfig& cfg, const Request* r, OwnAnswer& a) {
  if (!cfg.DressOwnAnswer) return;
  try {
    cfg.DressOwnAnswer(r, a);
  } catch (const std::exception& e) {
    Logf("http: DressOwnAnswer: {}", e.what());
  }
}

void Writer::WriteHeader(int status) {
  if (status_ != 0 || stream_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  head_.clear();
  head_.reserve(1024);
  wire::HeadFields f = wire::AppendHead(head_, http10_, status, h_);
  if (f.contentLength) declared_ = f.contentLength;
  if (f.close) keepAlive_ = false;
}

bool Writer::WriteStatic(std::string_view data) {
  // Only a whole body, written at once before anything else of the reply, stays in place.
  if (sent_ || stream_ || gone_ || headReq_ || !body_.empty() || !fixed_.empty() || data.empty()) return Write(data);
  if (status_ == 0) WriteHeader(200);
  if (c_->ClientGone()) {
    gone_ = true;
    return false;
  }
  if (wire::BodyAllowed(status_)) fixed_ = data;
  return true;
}

bool Writer::Write(std::string_view data) {
  if (stream_ || gone_) return false;
  Unfix();
  if (status_ == 0) WriteHeader(200);
  if (c_->ClientGone()) {
    gone_ = true;
    return false;
  }
  if (!wire::BodyAllowed(status_)) return true;
  if (headReq_) {
    headBytes_ += data.size();
    return true;
  }
  body_.append(data);
  if (body_.size() >= (sent_ ? kStreamFlushBytes : kMaxBuffered)) return Hand();
  return true;
}

bool Writer::Flush() {
  streams_ = true;
  return Hand();
}

bool Writer::Hand() {
  if (stream_ || gone_) return false;
  Unfix();
  if (status_ == 0) WriteHeader(200);
  std::string out;
  if (!sent_) {
    out = std::move(head_);
    if (!wire::BodyAllowed(status_) || headReq_) {
      mode_ = Mode::kNoBody;
      if (declared_ && wire::BodyAllowed(status_)) wire::AppendContentLength(out, *declared_);
    } else if (declared_) {
      mode_ = Mode::kIdentity;
      left_ = *declared_;
      wire::AppendContentLength(out, *declared_);
    } else if (!http10_) {
      mode_ = Mode::kChunked;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      mode_ = Mode::kUntilClose;
      keepAlive_ = false;
    }
    out += ConnectionField();
    out += "\r\n";
    sent_ = true;
  }
  AppendBody(out);
  if (out.empty()) return true;
  switch (c_->QueueWrite(std::move(out), streams_ && !onIO_)) {
    case Conn::Sent::kOk:
      return !c_->ClientGone();
    case Conn::Sent::kGone:
      gone_ = true;
      return false;
    case Conn::Sent::kTooSlow:
      // Every thread that may wait on a client does: this reply is cut, the bytes still queued
      // for the client dropped.
      LogTooSlow(c_->Remote());
      aborted_ = gone_ = true;
      body_.clear();
      asio::post(c_->Executor(), [c = c_] { c->Close(); });
      return false;
  }
  return false;
}

std::shared_ptr<Stream> Writer::StartStream(int status) {
  if (sent_ || stream_ || aborted_) return nullptr;
  Unfix();
  status_ = 0;
  WriteHeader(status);
  bool chunked = !http10_ && !headReq_ && wire::BodyAllowed(status_);
  std::string out = head_;
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  if (chunked)
    wire::AppendChunk(out, body_);
  else if (!headReq_)
    out += body_;
  body_.clear();
  sent_ = true;
  stream_ = std::make_shared<StreamImpl>(c_, chunked);
  if (headReq_ || !wire::BodyAllowed(status_)) stream_->Close();
  Cmd cmd;
  cmd.kind = Cmd::kStream;
  cmd.data = std::move(out);
  cmd.stream = stream_;
  cmd.account = req_.MemoryAccount;
  c_->Push(std::move(cmd), !onIO_);
  return stream_;
}

void Writer::Finish() {
  if (stream_ || aborted_) {
    c_->EndRequest();
    return;
  }
  // Some of the answer was dropped for a client that left: what is left of it must not read as
  // a whole answer (a success with an empty or short body), so the connection is cut instead.
  if (gone_) {
    Abort();
    return;
  }
  if (status_ == 0) WriteHeader(200);
  std::string out, tail;
  if (!sent_) {
    out = std::move(head_);  // the head is complete: nothing reads it after this
    std::optional<uint64_t> length;
    if (wire::BodyAllowed(status_)) {
      if (!headReq_) {
        length = body_.size() + fixed_.size();
      } else if (declared_) {
        length = *declared_;
      } else if (headBytes_ > 0) {
        length = headBytes_;
      }
    }
    if (length) wire::AppendContentLength(out, *length);
    out += ConnectionField();
    out += "\r\n";
    if (wire::BodyAllowed(status_) && !headReq_) tail = std::move(body_);
  } else {
    AppendBody(out);
    if (mode_ == Mode::kChunked) out += "0\r\n\r\n";
    if (mode_ == Mode::kUntilClose || left_ > 0) keepDecided_ = false;  // short body: close
  }
  Cmd cmd;
  cmd.kind = Cmd::kFinish;
  cmd.data = std::move(out);
  cmd.tail = std::move(tail);
  cmd.fixedTail = std::exchange(fixed_, {});
  if (!cmd.fixedTail.empty()) {
    if (auto f = internal::StaticFile(cmd.fixedTail)) std::tie(cmd.file, cmd.fileOffset) = *f;
  }
  cmd.keepAlive = keepDecided_ && !c_->MustClose();
  c_->Push(std::move(cmd), !onIO_);
}

void Writer::Abort() {
  if (stream_ || aborted_) return;
  aborted_ = true;
  gone_ = true;
  body_.clear();
  fixed_ = {};
  Cmd cmd;
  cmd.kind = Cmd::kAbort;
  c_->Push(std::move(cmd), !onIO_);
}

void Writer::Fail() {
  OwnAnswer a;
  a.status = 500;
  a.headers.Set("Content-Type", "application/json; charset=utf-8");
  a.body = kInternalErrorBody;
  Replace(a);
}

void Writer::Busy(const Request& r) {
  OwnAnswer a = BusyAnswer();
  Dress(c_->Config(), &r, a);
  Replace(a);
}

bool Writer::Replace(const OwnAnswer& a) {
  if (stream_ || aborted_) return false;
  if (sent_) {
    Abort();
    return false;
  }
  status_ = 0;
  head_.clear();
  body_.clear();
  fixed_ = {};
  headBytes_ = 0;
  declared_.reset();
  h_.Del("Content-Length");
  h_.Del("Content-Encoding");
  h_.Del("Transfer-Encoding");
  for (const auto& [name, value] : a.headers.Fields()) h_.Set(name, value);
  WriteHeader(a.status);
  Write(a.body);
  return true;
}

void Writer::Unfix() {
  if (fixed_.empty()) return;
  body_.assign(fixed_);
  fixed_ = {};
}

std::string Writer::ConnectionField() {
  bool keep = keepAlive_ && !c_->MustClose() && !c_->ShuttingDown();
  if (keep && !c_->Parser().is_done()) {
    // An unread body is skipped if it is small, unless the client still waits for
    // "100 Continue" and may never send it.
    auto& p = c_->Parser();
    auto len = p.content_length();
    keep = len && *len <= kMaxDiscard && !c_->ExpectsContinue();
  }
  keepDecided_ = keep;
  if (!keep) return "Connection: close\r\n";
  return http10_ ? "Connection: keep-alive\r\n" : "";
}

void Writer::AppendBody(std::string& out) {
  if (mode_ == Mode::kChunked) {
    wire::AppendChunk(out, body_);
  } else if (mode_ == Mode::kIdentity) {
    // Never more than the announced length: the rest would read as the next response.
    size_t n = std::min<uint64_t>(left_, body_.size());
    out.append(body_, 0, n);
    left_ -= n;
  } else if (mode_ != Mode::kNoBody) {
    out += body_;
  }
  body_.clear();
}

}  // namespace tp::http::internal
