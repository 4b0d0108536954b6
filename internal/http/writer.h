// The response writer of the HTTP/1.1 server (Writer): what a handler writes, handed to its
// connection as commands (conn.h) that the connection's thread sends, and the answers the
// transport writes itself (BusyAnswer, dressed by Dress). For the files of package http that serve
// connections; not for other packages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/http/http.h"

namespace tp::http::internal {

class Conn;
class StreamImpl;

// The answer to a request that the request memory cannot take now: 503 "common.busy", with when
// to try again.
OwnAnswer BusyAnswer();
// Lets ServerConfig::DressOwnAnswer dress an answer of the transport's own; r: the request, when
// known.
void Dress(const ServerConfig& cfg, const Request* r, OwnAnswer& a);

// The response writer, used on the worker thread (or on the connection's I/O thread for a
// handler that answers at once).
class Writer final : public ResponseWriter {
 public:
  // onIO: the handler runs on the connection's I/O thread, which serves the reply once it returns.
  // req: the request answered, which names the account a stream counts under.
  Writer(std::shared_ptr<Conn> c, const Request& req, bool keepAlive, bool http10, bool head, bool onIO)
      : c_(std::move(c)), req_(req), keepAlive_(keepAlive), http10_(http10), headReq_(head), onIO_(onIO) {}

  Header& Headers() override { return h_; }

  void WriteHeader(int status) override;
  bool WriteStatic(std::string_view data) override;
  bool Write(std::string_view data) override;

  // A handler that flushes streams its answer (a download, a forwarded body): from then on it
  // waits for a slow client as one of the threads that may.
  bool Flush() override;
  int Status() const override { return status_; }

  // Hands what was written to the connection, counted there until the client takes it: a worker
  // goes on at once, and waits for the client only when it streams and the client is behind.
  bool Hand();

  // Nothing of the reply has left or been queued yet.
  bool Untouched() const { return !sent_ && !stream_ && !aborted_; }

  std::shared_ptr<Stream> StartStream(int status) override;

  // After the handler returned: sends what is left and ends the reply.
  void Finish();
  void Abort() override;

  // The handler threw: a 500 reply when nothing was sent yet, else the connection is cut.
  void Fail();

  // The request memory could not take the request's body: 503 "common.busy" with Retry-After in
  // place of whatever the handler wrote (as ServerConfig::DressOwnAnswer dresses it), when nothing
  // was sent yet, else the connection is cut.
  void Busy(const Request& r);

 private:
  enum class Mode { kBuffered, kChunked, kIdentity, kUntilClose, kNoBody };

  // The reply a in place of what was written (the fields the handler set stay, a's replace theirs);
  // false (the connection is cut) when some of it was sent already.
  bool Replace(const OwnAnswer& a);

  // Static bytes kept in place become ordinary body bytes once more follows or the reply streams.
  void Unfix();

  // Decides whether the connection stays open and says so.
  std::string ConnectionField();
  void AppendBody(std::string& out);
  std::shared_ptr<Conn> c_;
  const Request& req_;
  Header h_;
  int status_ = 0;
  std::string head_;                  // status line and fields, fixed at WriteHeader
  std::optional<uint64_t> declared_;  // Content-Length set by the handler
  uint64_t left_ = 0;                 // bytes still owed in identity mode
  std::string body_;
  std::string_view fixed_;  // the whole body in static bytes (WriteStatic), not copied
  size_t headBytes_ = 0;
  bool sent_ = false;     // the header left (Flush or StartStream)
  bool streams_ = false;  // the handler flushed: its answer streams
  bool gone_ = false;
  bool aborted_ = false;
  bool keepAlive_;
  bool keepDecided_ = false;
  const bool http10_;
  const bool headReq_;
  const bool onIO_;
  Mode mode_ = Mode::kBuffered;
  std::shared_ptr<StreamImpl> stream_;
};

}  // namespace tp::http::internal
