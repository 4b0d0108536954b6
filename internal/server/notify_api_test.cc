// The notification API over HTTP and the live event stream, read as it arrives from a socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

// One live stream read from a plain socket; de-chunks the body and splits it into events.
class sseClient {
 public:
  struct event {
    std::string name;  // "ping" for the heartbeat comment
    std::string data;
  };

  // Sends the request by hand and returns without reading the answer, so a refusal or an ended
  // stream shows only later, through next() and head. The socket stays open until the destructor,
  // which the server sees as the client leaving.
  sseClient(const std::string& addr, const caller& c) {
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // Just the port is taken from addr; the connection goes to the loopback address whatever host
    // the text names.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
    std::string req = "GET /api/v1/notifications/stream HTTP/1.1\r\nHost: x\r\n";
    if (!c.cookie.empty()) req += "Cookie: " + c.cookie + "\r\n";
    if (!c.bearer.empty()) req += "Authorization: Bearer " + c.bearer + "\r\n";
    req += "\r\n";
    (void)::write(fd_, req.data(), req.size());
  }
  ~sseClient() { ::close(fd_); }
  sseClient(const sseClient&) = delete;
  sseClient& operator=(const sseClient&) = delete;

  // The next event; nullopt when the stream ended (or nothing came within ten seconds).
  std::optional<event> next() {
    // One deadline covers the whole call. Bytes that trickle in without completing an event do not
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Buffered events come before any reading, as one read may bring several. They also come
      // before the test of eof_, so events that arrived together with the end of the stream are
      // still handed out.
      if (auto e = take()) return e;
      if (eof_) return std::nullopt;
      int left = int(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A closed connection and a read error are treated alike. The loop goes round once more so
      // that take() gets a last look at body_ before nullopt is returned.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      raw_.append(buf, size_t(n));
      dechunk();
    }
  }
  // The name of the next event, "" when none.
  std::string nextName() {
    // An ended stream and a timeout both give "", so a test that expects a name fails on either.
    auto e = next();
    return e ? e->name : "";
  }
  std::string head;  // the response head

 private:
  // Moves whole chunks from raw_ to body_ and leaves an unfinished one for the next read. For
  // "5\r\nhello\r\n" the size line ends at 1 and the chunk takes 1 + 2 + 5 + 2 = 10 bytes of raw_,
  // of which the five in the middle reach body_.
  void dechunk() {
    // An empty head means that the response head has not been split off yet. It may arrive over
    // several reads, so nothing is consumed before its blank line is there.
    if (head.empty()) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head = raw_.substr(0, end);
      raw_.erase(0, end + 4);
    }
    for (;;) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      // Chunk sizes are hexadecimal: "1a" announces 26 bytes.
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // The chunk of size zero ends the body even while the connection stays open, so next() need
      // not wait for the socket to close.
      if (size == 0) {
        eof_ = true;
        return;
      }
      // The line break after the data must be there too. Erasing the chunk without it would leave
      // that break at the front of raw_, where it would be read as an empty size line.
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }
  // Removes one complete event from body_. An event ends at a blank line, and chunk borders need
  // not match event borders, so a partial event stays until its rest arrives.
  std::optional<event> take() {
    auto end = body_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string block = body_.substr(0, end);
    body_.erase(0, end + 2);
    // The heartbeat is a comment line without the two fields that the offsets below count on, so
    // it is recognised before they are used.
    if (block == ": ping") return event{"ping", ""};
    event e;
    auto nl = block.find('\n');
    // In "event: hello\ndata: {}" the line break is at 12, so the name is the 12 - 7 = 5
    // characters from 7 and the data starts at 19. This relies on exactly one event line followed
    // by one data line.
    e.name = block.substr(7, nl - 7);  // after "event: "
    e.data = block.substr(nl + 7);     // after "\ndata: "
    return e;
  }

  int fd_ = -1;
  // raw_ holds bytes as received, chunk framing included; body_ holds the unframed text not yet
  // taken as events.
  std::string raw_, body_;
  // Set by a finished read or by the final chunk; once set, next() drains body_ and reads no more.
  bool eof_ = false;
};

// A running server with an administrator and three users. Alice and bob are members of the
// workspace, carl is not; the package is bob's, so alice sees it through her membership.
struct NotifyAPI : ::testing::Test {
  LiveServer live;
  store::User root, alice, bob, carl;
  caller admin, web;
  store::Workspace ws;
  store::Package pkg;

  void SetUp() override {
    live.start();
    root = live.makeUser("root", "admin");
    alice = live.makeUser("alice");
    bob = live.makeUser("bob");
    carl = live.makeUser("carl");
    admin = live.browser(root);
    web = live.browser(alice);
    ws.Name = "Newsroom";
    ws.Members = {{.UserID = alice.ID}, {.UserID = bob.ID}};
    // The workspace has to be stored before the package is filled in, because the package refers
    // to it by the ID it has afterwards.
    ASSERT_FALSE(live.st().CreateWorkspace(ws));
    pkg.WorkspaceID = ws.ID;
    pkg.Title = "Spring";
    pkg.CreatedBy = bob.ID;
    pkg.Authors = {bob.ID};
    ASSERT_FALSE(live.st().CreatePackage(pkg));
  }

  // n notifications of the user; their ids in order.
  std::vector<int64_t> seed(const store::User& u, int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      // Written straight to the store, past the routing of events, so a test gets an exact number
      // of rows without needing comments or reviewers.
      store::Notification x{.UserID = u.ID, .Type = "comment", .Link = "package/1"};
      EXPECT_TRUE(live.st().AddNotification(x).ok());
      ids.push_back(x.ID);
    }
    return ids;
  }
  // Goes through the server's event path, unlike seed(). The writer is also the actor, so the body
  // should name somebody else for a notification to result.
  void mention(const store::User& by, const std::string& body) {
    live.srv->emit(Event{"comment.added",
                         Unix(live.clock.Now()),
                         {{"package_id", pkg.ID}, {"actor", by.ID}, {"by", by.ID}, {"comment_id", 1}, {"body", body}}});
  }
  // Runs one heartbeat step at a moment the test chooses, after it has moved the clock.
  void beat() { serverTestPeer::streamBeat(*live.srv); }
};

// With 31 rows, one more than the page of 30, both the page size and has_more can be told apart.
TEST_F(NotifyAPI, ListPagesAndFilters) {
  std::vector<int64_t> ids = seed(alice, 31);
  seed(bob, 2);
  // A limit of 500 gives 30 rows although 31 exist, while a limit of 31 below leaves nothing over.
  // So a limit too large falls back to the usual page, as an unreadable one does, and is not cut
  // to the largest allowed.
  Reply r = live.request(web, "GET", "/api/v1/notifications?limit=500");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("notifications").as_array().size(), 30u);
  EXPECT_EQ(r.at("notifications").at(0).at("id"), ids.back());  // newest first
  EXPECT_EQ(r.at("has_more"), true);
  EXPECT_EQ(r.at("unread"), 31);
  // Seeded rows belong to no package; the key is then left out, not sent as zero or null.
  EXPECT_FALSE(r.at("notifications").at(0).as_object().contains("package_id"));
  EXPECT_EQ(live.request(web, "GET", "/api/v1/notifications?limit=31").at("has_more"), false);
  EXPECT_EQ(live.request(web, "GET", "/api/v1/notifications?limit=x").at("notifications").as_array().size(), 30u);

  ASSERT_EQ(
      live.request(web, "POST", "/api/v1/notifications/read", "{\"ids\":[" + std::to_string(ids[2]) + "]}").status,
      200);
  // Older than ids[4] and unread are ids[3], ids[1] and ids[0]. The limit takes the first two, and
  // ids[0] is what makes has_more true. The bound itself is excluded.
  r = live.request(web, "GET", "/api/v1/notifications?filter=unread&limit=2&before=" + std::to_string(ids[4]));
  ASSERT_EQ(r.at("notifications").as_array().size(), 2u) << r.raw;
  EXPECT_EQ(r.at("notifications").at(0).at("id"), ids[3]);
  EXPECT_EQ(r.at("notifications").at(1).at("id"), ids[1]);  // ids[2] is read
  EXPECT_EQ(r.at("has_more"), true);
  // A negative bound is ignored and gives the first page, not an empty one.
  EXPECT_EQ(live.request(web, "GET", "/api/v1/notifications?before=-4").at("notifications").as_array().size(), 30u);
  EXPECT_EQ(live.request(web, "GET", "/api/v1/notifications/unread").at("unread"), 30);
}

TEST_F(NotifyAPI, MarkingAsRead) {
  std::vector<int64_t> mine = seed(alice, 3);
  std::vector<int64_t> bobs = seed(bob, 1);
  // An empty selection is an error with a code of its own, distinct from a body that is not JSON.
  Reply r = live.request(web, "POST", "/api/v1/notifications/read", R"({"ids":[]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "notify.nothingSelected");
  EXPECT_EQ(r.str("error"), "no notifications selected");
  EXPECT_EQ(live.request(web, "POST", "/api/v1/notifications/read", "{").code(), "common.invalidJSON");

  // 600 ids: only the first 500 count, so mine[0] placed last stays unread; bob's is left alone.
  std::string list = std::to_string(bobs[0]);
  // The list is 1 + 598 + 1 = 600 entries. Its first 500 are bob's id and 499 repeats of mine[1],
  // so just one of alice's three rows becomes read and two stay unread.
  for (int i = 0; i < 598; ++i) list += "," + std::to_string(mine[1]);
  list += "," + std::to_string(mine[0]);
  r = live.request(web, "POST", "/api/v1/notifications/read", "{\"ids\":[" + list + "]}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("unread"), 2);
  EXPECT_EQ(*live.st().UnreadCount(bob.ID), 1);

  // "all" covers the caller's own rows and does not widen to the ids sent along, so bob's count
  // stays at 1.
  r = live.request(web, "POST", "/api/v1/notifications/read",
                   "{\"all\":true,\"ids\":[" + std::to_string(bobs[0]) + "]}");
  EXPECT_EQ(r.at("unread"), 0);
  EXPECT_EQ(*live.st().UnreadCount(bob.ID), 1);
}

TEST_F(NotifyAPI, Preferences) {
  Reply r = live.request(web, "GET", "/api/v1/account/notifications");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The number of rows depends on the role: an administrator gets two categories more than an
  // ordinary user.
  EXPECT_EQ(r.at("rows").as_array().size(), 12u);
  EXPECT_EQ(r.at("toast"), true);
  EXPECT_EQ(r.at("mail"), (boost::json::value{{"available", false}, {"has_email", false}, {"email", ""}}));
  EXPECT_EQ(live.request(admin, "GET", "/api/v1/account/notifications").at("rows").as_array().size(), 14u);

  // The mandatory escalation choice is accepted in the request but dropped before storing, so the
  // saved text holds the comments choice and the toast setting alone.
  r = live.request(web, "PUT", "/api/v1/account/notifications",
                   R"({"choices":{"comments":{"mail":true},"escalation":{"mail":false}},"toast":false})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("toast"), false);
  EXPECT_EQ(*live.st().NotifyPrefs(alice.ID), R"({"choices":{"comments":{"mail":true}},"toast":false})");
  // A request without "choices" keeps the stored ones. Toast true is the value reported before
  // anything was saved, and setting it removes the key from the stored text.
  r = live.request(web, "PUT", "/api/v1/account/notifications", R"({"toast":true})");
  EXPECT_EQ(r.at("toast"), true);
  EXPECT_EQ(*live.st().NotifyPrefs(alice.ID), R"({"choices":{"comments":{"mail":true}}})");
  // Turning off a mandatory category changes nothing and is still audited.
  r = live.request(web, "PUT", "/api/v1/account/notifications", R"({"choices":{"escalation":{"mail":false}}})");
  EXPECT_EQ(r.status, 200);
  // One entry for each of the three PUT requests above, the last of which left the settings as
  // they were.
  EXPECT_EQ(live.auditOf("account.notificationsChanged").size(), 3u);
}

TEST_F(NotifyAPI, MentionCandidates) {
  store::User anna = live.makeUser("Anna");
  store::User andy = live.makeUser("andy");
  store::User off = live.makeUser("anton");
  ASSERT_FALSE(live.st().SetUserDisabled(off.ID, true, "admin"));
  store::User outsider = live.makeUser("anders");
  store::User named = live.makeUser("zed");
  named.DisplayName = "Joanna";
  ASSERT_FALSE(live.st().UpdateUser(Context::Background(), named));
  // The one who asks also matches "an" and is a member, yet must be missing from the result.
  store::User me = live.makeUser("anke");
  ws.Members = {{.UserID = alice.ID}, {.UserID = bob.ID},   {.UserID = anna.ID}, {.UserID = andy.ID},
                {.UserID = off.ID},   {.UserID = named.ID}, {.UserID = me.ID}};
  // Eight more matches push the candidates past the number that one answer returns.
  for (int i = 0; i < 8; ++i) {
    store::User u = live.makeUser("ann" + std::to_string(i));
    ws.Members.push_back({.UserID = u.ID});
  }
  ASSERT_FALSE(live.st().UpdateWorkspace(ws));
  std::string path = "/api/v1/packages/" + std::to_string(pkg.ID) + "/mentions?q=";
  // The query decodes to " @An": the leading space and the @ are dropped and case is ignored, so
  // it searches for "an".
  Reply r = live.request(live.browser(me), "GET", path + "%20@An");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> names;
  for (const auto& c : r.json.as_array()) names.push_back(std::string(c.at("username").as_string()));
  // root (an administrator) may see every package; anders has no role; anton is disabled.
  EXPECT_EQ(names, (std::vector<std::string>{"andy", "ann0", "ann1", "ann2", "ann3", "ann4", "ann5", "ann6"}));
  // The username is "zed", so this match can come from the display name alone.
  r = live.request(live.browser(me), "GET", path + "joan");
  ASSERT_EQ(r.json.as_array().size(), 1u) << r.raw;
  EXPECT_EQ(r.json.at(0).at("name"), "Joanna");
  // A user without a role gets "not found" rather than a refusal.
  EXPECT_EQ(live.request(live.browser(outsider), "GET", path + "a").code(), "common.notFound");
  EXPECT_EQ(live.request(web, "GET", "/api/v1/packages/999/mentions").status, 404);
}

TEST_F(NotifyAPI, StreamDeliversAndEndsWithTheSession) {
  sseClient s(live.addr, web);
  // Reading the greeting first makes sure that the stream is established before the events that it
  // should carry are emitted.
  auto hello = s.next();
  ASSERT_TRUE(hello);
  EXPECT_NE(s.head.find("text/event-stream"), std::string::npos) << s.head;
  EXPECT_NE(s.head.find("X-Accel-Buffering: no"), std::string::npos) << s.head;
  EXPECT_EQ(hello->name, "hello");
  EXPECT_EQ(hello->data, R"({"unread":0,"toast":true})");

  mention(bob, "see @alice");
  auto n = s.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "notification");
  auto v = json::Parse(n->data);
  ASSERT_TRUE(v.ok()) << n->data;
  EXPECT_EQ(v->at("notification").at("type"), "mention");
  EXPECT_EQ(v->at("unread"), 1);

  // The rows are marked over an ordinary request, and the open stream learns the new count from a
  // separate "unread" event.
  ASSERT_EQ(live.request(web, "POST", "/api/v1/notifications/read", R"({"all":true})").status, 200);
  n = s.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "unread");
  EXPECT_EQ(n->data, R"({"unread":0})");

  live.clock.Advance(std::chrono::seconds(30));
  beat();
  EXPECT_EQ(s.nextName(), "ping");

  // Logging out ends the stream at once, with no heartbeat in between; the reason "closed" differs
  // from the "auth" that a heartbeat gives to a caller no longer valid.
  ASSERT_EQ(live.request(web, "POST", "/api/v1/auth/logout").status, 200);
  n = s.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "end");
  EXPECT_EQ(n->data, R"({"reason":"closed"})");
  EXPECT_FALSE(s.next());  // the stream is over
  beat();
  EXPECT_EQ(serverTestPeer::notify(*live.srv).svc->hub().Count(alice.ID), 0u);
}

TEST_F(NotifyAPI, StreamsPerSessionAreCapped) {
  std::vector<std::unique_ptr<sseClient>> open;
  for (size_t i = 0; i < kMaxStreamsPerOwner; ++i) {
    open.push_back(std::make_unique<sseClient>(live.addr, web));
    // Waiting for each greeting ensures that the stream has its place before the next one is
    // opened, so the refusal below does not depend on timing.
    ASSERT_EQ(open.back()->nextName(), "hello") << i;
  }
  Reply refused = live.request(web, "GET", "/api/v1/notifications/stream");
  EXPECT_EQ(refused.status, 429) << refused.raw;
  EXPECT_EQ(refused.code(), "notification.tooManyStreams");
  // Another session of the same user has places of its own.
  sseClient other(live.addr, live.browser(alice));
  EXPECT_EQ(other.nextName(), "hello");

  // Streams that end give their places back.
  std::string token = web.cookie.substr(web.cookie.find('=') + 1);
  // The hub knows a session by the hash of its token, so the token is cut out of the "name=token"
  // cookie and hashed first.
  serverTestPeer::notify(*live.srv).svc->hub().CloseSession(auth::HashToken(token));
  for (auto& s : open) ASSERT_EQ(s->nextName(), "end");
  sseClient again(live.addr, web);
  EXPECT_EQ(again.nextName(), "hello");
}

// Signing in again and again opens no more streams: one person holds kMaxStreamsPerUser over all
// his sessions; the next one is refused and the oldest stay open.
TEST_F(NotifyAPI, StreamsPerPersonAreCapped) {
  std::vector<caller> sessions;
  std::vector<std::unique_ptr<sseClient>> open;
  for (size_t i = 0; i < kMaxStreamsPerUser; ++i) {
    // Starts a new session whenever the last one is full: stream i belongs to session i /
    // kMaxStreamsPerOwner. Otherwise the per-session limit would refuse a stream before the
    // per-person limit is reached.
    if (i % kMaxStreamsPerOwner == 0) sessions.push_back(live.browser(alice));
    open.push_back(std::make_unique<sseClient>(live.addr, sessions.back()));
    ASSERT_EQ(open.back()->nextName(), "hello") << i;
  }
  // This session is fresh and has no streams, so the refusal must come from the limit per person.
  Reply refused = live.request(live.browser(alice), "GET", "/api/v1/notifications/stream");
  EXPECT_EQ(refused.status, 429) << refused.raw;
  EXPECT_EQ(refused.code(), "notification.tooManyStreams");
  EXPECT_EQ(refused.at("params").at("max"), int64_t(kMaxStreamsPerUser));
  // The refused request left no entry behind.
  EXPECT_EQ(serverTestPeer::notify(*live.srv).streams->size(), kMaxStreamsPerUser);
  // The first stream is still served: publishing reaches it.
  serverTestPeer::notify(*live.srv).svc->hub().Publish(alice.ID, "unread", "{}");
  EXPECT_EQ(open.front()->nextName(), "unread");
  // Another person has places of his own.
  sseClient other(live.addr, admin);
  EXPECT_EQ(other.nextName(), "hello");
  // A stream that ends gives the person's place back.
  open.back().reset();
  // The server notices the closed socket in its own time. With the administrator's stream there
  // are kMaxStreamsPerUser + 1 entries, so the count falling to the limit means that alice's place
  // is free. The wait lasts about five seconds at most.
  for (int i = 0; i < 500 && serverTestPeer::notify(*live.srv).streams->size() > kMaxStreamsPerUser; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sseClient again(live.addr, live.browser(alice));
  EXPECT_EQ(again.nextName(), "hello");
}

// The stream limits fit the request memory they are given: streams together never hold more than
// its known half, at every size the program's option accepts; within that the fixed limits hold,
// and the per-person and per-session limits stay the ones the refusals name.
TEST(StreamLimits, FitTheRequestMemory) {
  EXPECT_EQ(streamLimits::of(0).total, kMaxStreams);  // no limit on the memory
  for (size_t mib : {16, 32, 64, 1024, 65536}) {
    SCOPED_TRACE(mib);
    // Mebibytes to bytes: 16 becomes 16777216, so the streams may hold at most 8388608 of them
    // together.
    size_t memory = mib << 20;
    streamLimits l = streamLimits::of(memory);
    EXPECT_LE(l.total * kStreamBytes, memory / 2);
    EXPECT_LE(l.total, kMaxStreams);
    EXPECT_EQ(l.perUser, kMaxStreamsPerUser);
    EXPECT_EQ(l.perOwner, kMaxStreamsPerOwner);
  }
}

TEST_F(NotifyAPI, HeartbeatNoticesAnEndedCaller) {
  // This session lives one minute, and the clock moves two before the heartbeat, so it has expired
  // by then.
  caller brief{"tp_session=" + live.sessionToken(alice, true, std::chrono::minutes(1))};
  sseClient expiring(live.addr, brief);
  sseClient staying(live.addr, web);
  caller bot = live.script(root);
  sseClient script(live.addr, bot);
  for (auto* s : {&expiring, &staying, &script}) ASSERT_EQ(s->nextName(), "hello");

  // The rule is switched on after all three streams were accepted. Ending the token's stream
  // therefore shows that the heartbeat checks callers again and does not rely on the check at
  // opening.
  ASSERT_FALSE(serverTestPeer::setRequire2FA(*live.srv, true));
  live.clock.Advance(std::chrono::minutes(2));
  beat();
  auto e = expiring.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, R"({"reason":"auth"})");
  // An API token has no exception from the two-factor rule here: root has no TOTP.
  e = script.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, R"({"reason":"auth"})");
  EXPECT_EQ(staying.nextName(), "ping");  // a passkey session goes on
}

TEST_F(NotifyAPI, SessionEndsElsewhereCloseTheirStreams) {
  caller other = live.browser(alice);
  // Two sessions of one user and one of the administrator, so that closing by session can be told
  // from closing by user.
  sseClient here(live.addr, web), there(live.addr, other), viewing(live.addr, admin);
  for (auto* s : {&here, &there, &viewing}) ASSERT_EQ(s->nextName(), "hello");

  // A password change ends the other session's stream and keeps the changer's.
  Reply r = live.request(web, "POST", "/api/v1/account/password",
                         std::string(R"({"current":")") + kTestPassword + R"(","new":"a much longer password"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto e = there.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, R"({"reason":"closed"})");

  // Viewing as another user closes the administrator's session streams.
  r = live.request(admin, "POST", "/api/v1/impersonate", R"({"user_id":)" + std::to_string(bob.ID) + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  e = viewing.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, R"({"reason":"closed"})");

  live.clock.Advance(std::chrono::seconds(30));
  beat();
  // A ping as the very next event also proves that no "end" was sent to this stream by either
  // change above.
  EXPECT_EQ(here.nextName(), "ping");
}

}  // namespace
}  // namespace tp::server
