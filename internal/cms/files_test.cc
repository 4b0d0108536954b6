// Media library operations against the fake CMS, and a large upload streamed in constant memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/base/port_testing.h"
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"

namespace tp::cms {
namespace {

// Runs the client's file and folder calls against the fake over loopback HTTP and checks both the
// decoded results and the requests in its log. Injected faults supply answers that the fake's own
// content would not give. The large upload goes to Sink instead, a plain socket server that counts
// bytes and drops them, because the fake keeps file contents in memory and would spoil the
// measurement.
struct FilesTest : ::testing::Test {
  // Must stay ahead of the client: members are initialised in declaration order, and the client
  // needs the fake's address and token.
  fake::FakeCMS fk;
  Client c = New(fk.URL(), fk.Token());
};

// Text and position sit behind shared pointers, so copies of the Reader continue from the same
// place. It returns 0 once the text is used up, which ends the content.
Reader fromString(std::string s) {
  auto data = std::make_shared<std::string>(std::move(s));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST_F(FilesTest, ListingAndQueries) {
  int64_t folder = fk.AddFolder("Photos", 0);
  FileInfo a;
  a.Name = "beach.jpg";
  a.FolderID = folder;
  fk.AddFile(a, "jpg");
  // This file gets no folder, so it is the one the root listing must return.
  FileInfo b;
  b.Name = "notes.txt";
  fk.AddFile(b, "txt");

  auto all = c.Files({}, "", "");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/files?all=1");
  auto root = c.FilesIn({}, 0, "", "");
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(root->at(0).Name, "notes.txt");
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/files?folder=root");
  // Checks the escaping in the target, not what is found: the space becomes "+" and the slash
  // "%2F".
  auto found = c.FilesIn({}, folder, "bea ch", "image/");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/files?folder=" + std::to_string(folder) + "&q=bea+ch&type=image%2F");
  // Upper case still finds beach.jpg, and notes.txt is left out.
  auto photos = c.Files({}, "BEACH", "image");
  ASSERT_TRUE(photos.ok());
  ASSERT_EQ(photos->size(), 1u);
  EXPECT_EQ(photos->at(0).FolderID, folder);
}

TEST_F(FilesTest, UploadsReplacementsAndChanges) {
  int64_t folder = fk.AddFolder("Docs", 0);
  // The name combines a path, a quote and a line break: "../etc/" is cut off, the quote gains a
  // backslash, and CR and LF disappear.
  auto pub = c.UploadPublic(WithOnBehalf({}, "Ita"), folder, "../etc/re\"port\r\n.pdf", fromString("PDF-DATA"));
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  EXPECT_EQ(pub->FolderID, folder);
  EXPECT_EQ(pub->Size, 8);
  auto up = fk.RequestsTo("POST", "/api/v1/files").back();
  EXPECT_EQ(up.Headers.Get("X-TC-On-Behalf-Of"), "Ita");
  EXPECT_TRUE(up.Headers.Get("Content-Type").starts_with("multipart/form-data; boundary="));
  // A Reader does not tell its length in advance, so the body goes out in chunks.
  EXPECT_EQ(up.Headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_NE(up.Body.find("name=\"folder_id\"\r\n\r\n" + std::to_string(folder) + "\r\n"), std::string::npos);
  EXPECT_NE(up.Body.find("name=\"file\"; filename=\"re\\\"port.pdf\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                         "PDF-DATA\r\n"),
            std::string::npos)
      << up.Body;
  EXPECT_LT(up.Body.find("folder_id"), up.Body.find("name=\"file\""));

  auto rootUp = c.UploadPublic({}, 0, "a.txt", fromString("x"));
  ASSERT_TRUE(rootUp.ok());
  EXPECT_EQ(fk.RequestsTo("POST", "/api/v1/files").back().Body.find("folder_id"), std::string::npos);
  EXPECT_FALSE(rootUp->FolderID);

  auto priv = c.UploadPrivate({}, "secret.txt", fromString("s"));
  ASSERT_TRUE(priv.ok());
  EXPECT_TRUE(priv->Private);
  EXPECT_NE(fk.RequestsTo("POST", "/api/v1/files").back().Body.find("name=\"private\"\r\n\r\n1\r\n"),
            std::string::npos);

  auto repl = c.ReplaceFile({}, pub->ID, "new.pdf", fromString("NEWER"));
  ASSERT_TRUE(repl.ok());
  EXPECT_EQ(repl->Size, 5);
  // The trailing slash keeps the plain uploads to /files out of the match.
  auto rq = fk.RequestsTo("POST", "/api/v1/files/").back();
  EXPECT_EQ(rq.Path, "/api/v1/files/" + std::to_string(pub->ID) + "/replace");
  EXPECT_EQ(rq.Body.find("name=\"private\""), std::string::npos);

  // An empty answer list is a bad answer; a failing content stream fails the upload.
  fk.AddFault({.Method = "POST", .PathPrefix = "/api/v1/files", .Times = 1, .Status = 201, .Body = "[]"});
  // The faulted answer has a good status and valid JSON, so only upload's own check for an empty
  // list can fail.
  auto empty = c.UploadPublic({}, 0, "e.txt", fromString("e"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "the CMS did not return the uploaded file");
  size_t before = 0;
  fk.View([&](const fake::State& st) { before = st.files.size(); });
  int calls = 0;
  auto failing = c.UploadPublic({}, 0, "f.txt", [&](char* buf, size_t n) -> Result<size_t> {
    // Three buffers succeed first, so the error strikes in the middle of the content.
    if (++calls > 3) return tp::Error("read /data/f.txt: input/output error");
    std::memset(buf, 'f', n);
    return n;
  });
  ASSERT_FALSE(failing.ok());
  // The Reader's error is reported under the client's own code, but its text is kept.
  EXPECT_TRUE(apierr::HasCode(failing.error(), "cms.unreachable"));
  EXPECT_NE(failing.error().Text().find("input/output error"), std::string::npos);
  // The unfinished form must not leave a file behind.
  fk.View([&](const fake::State& st) { EXPECT_EQ(st.files.size(), before); });

  // Changes: only what is named is sent.
  ASSERT_TRUE(c.UpdateFile({}, pub->ID, std::nullopt, std::string("Alt text"), false, std::nullopt).ok());
  EXPECT_EQ(fk.Requests().back().Body, R"({"alt":"Alt text"})");
  auto moved = c.UpdateFile({}, pub->ID, std::string("r.pdf"), std::nullopt, true, std::nullopt);
  ASSERT_TRUE(moved.ok());
  // The null sends the file to the root. Keys are expected in alphabetical order, although
  // UpdateFile adds the name first.
  EXPECT_EQ(fk.Requests().back().Body, R"({"folder_id":null,"move":true,"name":"r.pdf"})");
  EXPECT_FALSE(moved->FolderID);

  auto signedURL = c.SignedURL({}, priv->ID, 600);
  ASSERT_TRUE(signedURL.ok());
  EXPECT_EQ(fk.Requests().back().Body, R"({"ttl":600})");
  EXPECT_FALSE(signedURL->URL.empty());

  // Usage: keys that are no numbers are dropped; a used file is not deleted "if unused".
  fk.AddFault(
      {.PathPrefix = "/api/v1/files/usage",
       .Times = 1,
       .Status = 200,
       .Body =
           R"({"usage":{"12":{"used":true,"refs":[{"kind":"page","id":3,"title":"Home"}],"more":2},"x":{"used":true}}})"});
  auto usage = c.FileUsage({}, {12, 13});
  ASSERT_TRUE(usage.ok()) << usage.error().Text();
  EXPECT_EQ(fk.Requests().back().Body, R"({"ids":[12,13]})");
  // 13 was asked for but not answered, so it is missing from the map and not listed as unused.
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_EQ(usage->at(12).More, 2);
  // Files without an entry count as unused, so this creates one.
  fk.Edit([&](fake::State& st) { st.fileUsage[pub->ID].Used = true; });
  auto inUse = c.DeleteFileIfUnused({}, pub->ID);
  // The client reports its own code for the refusal and keeps the one from the CMS in the cms_code
  // parameter.
  EXPECT_TRUE(apierr::HasCode(inUse, "cms.conflict"));
  EXPECT_EQ(apierr::As(inUse)->Params.at("cms_code").as_string(), "file.inUse");
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/files/" + std::to_string(pub->ID) + "?if_unused=1");
  // Without if_unused the file goes even though it is still marked as used. An Err that tests
  // false means success.
  EXPECT_FALSE(c.DeleteFile({}, pub->ID));
  EXPECT_TRUE(apierr::HasCode(c.File({}, pub->ID).error(), "cms.notFound"));
}

TEST_F(FilesTest, Folders) {
  auto top = c.CreateFolder({}, "Top", 0);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(fk.Requests().back().Body, R"({"name":"Top","parent_id":null})");
  auto sub = c.CreateFolder({}, "Sub", top->ID);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->ParentID, top->ID);
  EXPECT_FALSE(c.RenameFolder({}, sub->ID, "Renamed"));
  EXPECT_EQ(fk.Requests().back().Body, R"({"name":"Renamed"})");
  EXPECT_FALSE(c.MoveFolder({}, sub->ID, 0));
  EXPECT_EQ(fk.Requests().back().Body, R"({"move":true,"parent_id":null})");
  auto list = c.Folders({});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE(list->at(1).ParentID);
  EXPECT_EQ(list->at(1).Name, "Renamed");
  EXPECT_FALSE(c.DeleteFolder({}, sub->ID));
  // Deleting the same folder twice must give an error the second time.
  EXPECT_TRUE(apierr::HasCode(c.DeleteFolder({}, sub->ID), "cms.notFound"));
}

TEST(MultipartFileName, Cleaned) {
  EXPECT_EQ(MultipartFileName("a/b/c.txt"), "c.txt");
  // A backslash is not a separator here: each one is doubled and each quote gains one, so the
  // drive prefix stays.
  EXPECT_EQ(MultipartFileName("C:\\x\\\"q\".txt"), "C:\\\\x\\\\\\\"q\\\".txt");
  EXPECT_EQ(MultipartFileName("li\r\nne\t\x7f.txt"), "line.txt");
}

// ---- A large upload in constant memory ----

// A sink that reads one chunked request, checks the form's frame and counts the file's bytes.
class Sink {
 public:
  Sink() {
    auto l = ports::ListenLoopback(1);
    fd_ = l.fd;
    port_ = l.port;
    // The socket already listens, so the client may connect before accept4 is reached. Without the
    // async policy the task could be put off until Wait, and nobody would read the upload.
    done_ = std::async(std::launch::async, [this] { return serve(); });
  }
  ~Sink() { ::close(fd_); }
  int Port() const { return port_; }
  // The number of body bytes after the chunked framing was removed, or -1 on a framing error.
  int64_t Wait() { return done_.get(); }

 private:
  int64_t serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // After 30 seconds without data recv fails, so a stalled upload ends in -1 and not in a
    // hanging test.
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char tmp[1 << 16];
    auto fill = [&]() {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
      return true;
    };
    size_t end;
    // The header may come in several pieces and bring the start of the body along; that part stays
    // in buf for the chunk loop.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return -1;
    int64_t total = 0;
    // A chunk is a hexadecimal size line, that many bytes and a line break: "1f" announces 31
    // bytes, and with the line break 33 are removed. Size 0 ends the body.
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return -1;
      size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
      buf.erase(0, eol + 2);
      while (buf.size() < size + 2)
        if (!fill()) return -1;
      total += int64_t(size);
      // The sink runs inside the measured process, so any bytes kept here would count towards its
      // peak memory.
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
    std::string answer = R"([{"id":77,"name":"big.bin","size":1}])";
    std::string reply =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
        "\r\nConnection: close\r\n\r\n" + answer;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
    return total;
  }

  int fd_ = -1;
  int port_ = 0;
  std::future<int64_t> done_;
};

// The key includes the colon. For "VmRSS:    5120 kB" stoll skips the blanks, stops at the unit
// and gives 5120; without a matching line the result is -1.
int64_t statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key)));
  return -1;
}

TEST(LargeUpload, StreamsFromAFileInConstantMemory) {
  // 300 MiB against an allowance of 32 MiB, so buffering the whole file would clearly fail the
  // test.
  constexpr int64_t kSize = int64_t(300) << 20;
  char path[] = "/tmp/cms-upload-XXXXXX";
  // mkstemp fills in the X's, so path must be a writable array. The open descriptor keeps the file
  // usable after its name is removed.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);           // sparse: reads as zeros, no disk space taken
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
  // Taken before the sink starts, so the growth covers both ends of the transfer.
  int64_t before = statusKB("VmRSS:");

  Sink sink;
  Client c = New("http://127.0.0.1:" + std::to_string(sink.Port()), "tok").WithTimeout(std::chrono::seconds(300));
  int64_t read = 0;
  // At the end of the file read gives 0, which is also how a Reader marks its end.
  auto up = c.UploadPublic({}, 0, "big.bin", [&](char* buf, size_t n) -> Result<size_t> {
    ssize_t k = ::read(fd, buf, n);
    if (k < 0) return tp::Error("read failed");
    read += k;
    return size_t(k);
  });
  ::close(fd);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up->ID, 77);
  EXPECT_EQ(read, kSize);
  // Can be called once only, because get() empties the future.
  int64_t body = sink.Wait();
  EXPECT_GT(body, kSize);  // the file and the form's frame
  // Folder 0 adds no plain field, so the frame is one part header and the closing boundary, well
  // under 1024 bytes.
  EXPECT_LT(body, kSize + 1024);
  int64_t peak = statusKB("VmHWM:");
  // Guards the difference below against the -1 of a failed lookup.
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 32 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

}  // namespace
}  // namespace tp::cms
