// Static bodies sent from a file over real sockets: registered bytes leave through a memory file or
// the program's own file, whole or in part, and a client that leaves or stalls ends only its own
// connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/http/internal.h"
#include "internal/http/socket_test.h"
#include "internal/http/wait_test.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

// The file that holds a body: only a body that lies wholly within registered bytes has one, and it
// holds that body at the offset given; every part of one region comes from the same file.
TEST(StaticFile, OnlyBodiesWithinRegisteredBytes) {
  static const std::string kBytes = [] {
    std::string s(100000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (i * 11 + i / 997) % 26);
    return s;
  }();
  static const std::string kOther(5000, 'o');
  std::string_view bytes(kBytes);
  EXPECT_FALSE(internal::StaticFile(bytes.substr(10, 100)));  // not registered yet
  RegisterStatic(kBytes);
  RegisterStatic(kBytes);  // once is enough; again changes nothing
  RegisterStatic({});
  EXPECT_FALSE(internal::StaticFile(kOther));
  std::string_view beyond(kBytes.data() + kBytes.size() - 10, 20);  // runs past the end
  EXPECT_FALSE(internal::StaticFile(beyond));
  std::optional<int> fd;
  for (auto [from, len] : {std::pair<size_t, size_t>{0, kBytes.size()}, {1, 4095}, {4096, 1}, {99990, 10}}) {
    SCOPED_TRACE(std::to_string(from) + "+" + std::to_string(len));
    auto at = internal::StaticFile(bytes.substr(from, len));
    ASSERT_TRUE(at);
    if (fd) {
      EXPECT_EQ(at->first, *fd);
    }
    fd = at->first;
    std::string got(len, '\0');
    ASSERT_EQ(::pread(at->first, got.data(), len, at->second), ssize_t(len));
    EXPECT_TRUE(got == bytes.substr(from, len));
  }
}

// How many of this process's descriptors name the file name (or name, deleted).
int OpenFilesNamed(std::string_view name) {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[4096];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = ::readlink(path.c_str(), link, sizeof link);
    if (len <= 0) continue;
    std::string_view target(link, size_t(len));
    if (target == name || (target.starts_with(name) && target.substr(name.size()) == " (deleted)")) ++n;
  }
  return n;
}

// A server whose "/whole" sends bytes with WriteStatic and "/part" the part at from.
std::unique_ptr<TestServer> ServeStatic(std::string_view bytes, size_t from, size_t len,
                                        std::chrono::milliseconds deadline) {
  ServerConfig cfg;
  cfg.WriteProgressTimeout = deadline;
  cfg.Handler = [=](ResponseWriter& w, Request& r) {
    w.WriteStatic(r.Path == "/part" ? bytes.substr(from, len) : bytes);
  };
  return std::make_unique<TestServer>(std::move(cfg));
}

// Asks ts for "/whole" and "/part" on one kept connection and compares what comes, byte for byte.
void ExpectWholeAndPart(TestServer& ts, std::string_view bytes, size_t from, size_t len) {
  RawConn c(ts.port());
  c.Send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /part HTTP/1.1\r\nHost: x\r\n\r\n");
  for (std::string_view want : {bytes, bytes.substr(from, len)}) {
    std::string res = c.ReadResponse();
    size_t end = res.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(res.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(res.substr(end + 4) == want) << "body of " << res.size() - end - 4 << " bytes differs";
  }
}

// Registered static bytes leave through a memory file made on the first reply: whole or in part,
// on one kept connection, byte for byte; a client that takes nothing is cut at the write deadline.
TEST(Server, RegisteredStaticBytesLeaveThroughAMemoryFile) {
  static const std::string kBytes = [] {
    std::string s(8 << 20, '\0');  // more than the sockets between the two ends hold
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (i * 7 + i / 4096) % 26);
    return s;
  }();
  RegisterStatic(kBytes);
  int before = OpenFilesNamed("/memfd:tp-static");
  // The readers of the whole body get the usual write deadline (a crowded machine may keep them
  // from reading for a moment); the client that takes nothing meets a short one.
  auto readers = ServeStatic(kBytes, 123457, 300001, 30s);
  TestServer& ts = *readers;
  ExpectWholeAndPart(ts, kBytes, 123457, 300001);
  EXPECT_EQ(OpenFilesNamed("/memfd:tp-static"), before + 1);  // one file for the bytes, made once
  auto head = ts.Get("/whole", "HEAD");
  ASSERT_TRUE(head.ok()) << head.error().Text();
  EXPECT_EQ(head->Headers.Get("Content-Length"), std::to_string(kBytes.size()));

  auto cutter = ServeStatic(kBytes, 0, 0, 500ms);
  int fd = NonReadingClient(cutter->port(), "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd p{fd, POLLIN, 0};
  char buf[64 << 10];
  ssize_t n = 1;
  size_t total = 0;
  std::this_thread::sleep_for(1500ms);  // past the deadline, taking nothing
  while (n > 0 && ::poll(&p, 1, int(kWait.count()) * 1000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    total += size_t(n);
  EXPECT_LE(n, 0) << "still open";
  EXPECT_LT(total, kBytes.size());
  ::close(fd);
}

// A client that stops reading, sends its end of the connection and then leaves for good while a
// large static answer is still going out (a browser closed in the middle of a download): the
// connection ends, and the server, whose sends then meet a broken connection, keeps answering.
// Sending from a file raises the signal for a broken pipe, which ended the whole process.
TEST(Server, ClientLeavingInTheMiddleOfAFileStopsOnlyItsConnection) {
  static const std::string kBytes(4 << 20, 'f');  // more than the sockets between the two ends hold
  RegisterStatic(kBytes);
  auto ts = ServeStatic(kBytes, 0, 0, 30s);
  for (int i = 0; i < 20; ++i) {
    int fd = NonReadingClient(ts->port(), "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(20ms);  // the server fills the sockets and waits to send more
    ::shutdown(fd, SHUT_WR);            // the client's end: the server's side waits to close
    std::this_thread::sleep_for(20ms);
    ::close(fd);  // unread bytes: the close resets the connection
  }
  auto res = ts->Get("/part", "GET");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
}

// Compiled-in bytes leave from the program's own file, which already holds them: no memory file
// is made, and whole and part come out byte for byte (one part starts off a page boundary).
struct ProgramBytes {
  alignas(4096) char b[3 << 16];
};
constexpr ProgramBytes kProgramBytes = [] {
  ProgramBytes p{};
  for (size_t i = 0; i < sizeof p.b; ++i) p.b[i] = char('A' + (i * 5 + i / 4096) % 26);
  return p;
}();

TEST(Server, CompiledInStaticBytesLeaveFromTheProgramFile) {
  std::string_view bytes(kProgramBytes.b, sizeof kProgramBytes.b);
  RegisterStatic(bytes);
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(len, 0);
  std::string program(self, size_t(len));
  int memoryBefore = OpenFilesNamed("/memfd:tp-static");
  int programBefore = OpenFilesNamed(program);
  auto ts = ServeStatic(bytes, 5001, 70001, 30s);
  ExpectWholeAndPart(*ts, bytes, 5001, 70001);
  ExpectWholeAndPart(*ts, bytes, 5001, 70001);
  EXPECT_EQ(OpenFilesNamed(program), programBefore + 1);
  EXPECT_EQ(OpenFilesNamed("/memfd:tp-static"), memoryBefore);
}

}  // namespace
}  // namespace tp::http
