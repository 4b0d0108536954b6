// The CMS connection's state: settings and status with their writers, the client made from them,
// the page tree, global-block types and media folder caches, the webhook receiver's memory, and
// the plain helpers of the connection view.
#include <algorithm>
#include <unordered_set>

#include <boost/url/parse.hpp>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/netguard/ip.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
constexpr Duration kTreeFresh = std::chrono::seconds(120);
constexpr Duration kGlobalFresh = std::chrono::seconds(120);
// Added to kGlobalFresh when a global block cannot be read: 120 + 105 = 225 seconds until the next
// attempt, against 120 after a success.
constexpr Duration kGlobalFailPenalty = std::chrono::seconds(105);
constexpr Duration kFoldersFresh = std::chrono::seconds(20);
}  // namespace

// The text is set for each error, while the code and params are filled only when the error is an
// apierr. No error gives no value.
std::optional<errInfo> toErrInfo(const Err& err) {
  if (!err) return std::nullopt;
  errInfo e;
  e.error = err.Text();
  if (const auto* c = apierr::As(err)) {
    e.code = c->Code;
    e.params = c->Params;
  }
  return e;
}

int cmsErrStatus(const Err& err) {
  const auto* c = apierr::As(err);
  // Only a "cms." code that maps to 400 is passed on as 400. Everything else, including errors
  // without a code, is reported as 502, a failure of the server behind this one.
  return c != nullptr && c->Code.starts_with("cms.") && codeStatus(c->Code) == 400 ? 400 : 502;
}

// True only for a plain http address whose host looks public. Other schemes and text that does not
// parse give false, as do loopback, private and link-local addresses and names that look local.
bool insecureCMSURL(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || u->scheme() != "http") return false;
  std::string host = std::string(u->encoded_host());
  host = LowerASCII(host);
  // An IPv6 host comes in square brackets, which are removed so that the address alone is parsed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") return false;
  if (auto ip = netguard::IP::Parse(host)) {
    if (ip->IsLoopback() || ip->IsPrivate()) return false;
    const auto& b = ip->b;  // link-local unicast: 169.254.0.0/16, fe80::/10
    // An IPv4 address sits in the last four of the 16 bytes, hence index 12. For IPv6 the mask
    // 0xc0 keeps the top two bits of the second byte, so 0x80 to 0xbf match, which is the /10
    // range.
    if (ip->Is4() ? (b[12] == 169 && b[13] == 254) : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return false;
    return true;
  }
  // A name without a dot, such as "cms", counts as a local machine name.
  if (host.find('.') == std::string::npos) return false;
  // Each suffix starts with its dot, so "shop.local" matches but "shop.mylocal" does not.
  for (std::string_view suffix : {".local", ".internal", ".lan", ".localdomain", ".home.arpa"}) {
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return false;
    }
  }
  return true;
}

bool isTrustedProxy(const http::Request& r) { return proxyTrusted(peerIP(r).second); }

// X-Forwarded-Host is used only when the direct peer is a trusted proxy, since any client can send
// that header. Otherwise the request's own host is taken.
std::string publicURLSuggestion(const http::Request& r) {
  std::string out = isHTTPS(r) ? "https://" : "http://";
  std::string fwd = r.Headers.Get("X-Forwarded-Host");
  // Several proxies can leave a list; of "a, b" only the first name is kept.
  if (auto comma = fwd.find(','); comma != std::string::npos) fwd.resize(comma);
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  fwd = trim(fwd);
  out += !fwd.empty() && isTrustedProxy(r) ? fwd : r.Host;
  return out;
}

std::string webhookTarget(std::string_view publicURL) {
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.remove_suffix(1);
  // Trailing slashes are gone by now, so the path is joined with exactly one.
  return std::string(publicURL) + "/api/v1/cms/webhook";
}

// ---- Page tree ----

pageTree buildPageTree(const std::vector<cms::Page>& pages) {
  // The first loop makes the nodes and the child lists, and the walk from the roots then sets
  // depth and order. Children are found even when they are listed before their parent. A page that
  // cannot be reached from a root stays in nodes but does not appear in order.
  pageTree t;
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  std::vector<int64_t> roots;
  for (const auto& p : pages) {
    pageNode n;
    n.id = p.ID;
    // A missing parent is stored as 0, which marks a root here and ends the climb in contains().
    n.parent_id = p.ParentID.value_or(0);
    n.root_id = p.RootID;
    n.title = p.Title;
    n.path = p.Path;
    n.published = p.Published;
    if (n.parent_id != 0) {
      children[n.parent_id].push_back(n.id);
    } else {
      roots.push_back(n.id);
      if (n.root_id == 0) n.root_id = n.id;
      if (n.path.empty()) n.path = "/";
    }
    t.nodes[n.id] = std::move(n);
  }
  // Depth-first with an explicit stack; a page listed twice (or a loop) is visited once.
  std::unordered_set<int64_t> visited;
  // The root is carried down the walk so that pages without a root id of their own can take it
  // over.
  struct frame {
    int64_t id;
    int depth;
    int64_t root;
  };
  for (int64_t root : roots) {
    std::vector<frame> stack{{root, 0, root}};
    while (!stack.empty()) {
      frame f = stack.back();
      stack.pop_back();
      if (!visited.insert(f.id).second) continue;
      auto it = t.nodes.find(f.id);
      if (it == t.nodes.end()) continue;
      it->second.depth = f.depth;
      if (it->second.root_id == 0) it->second.root_id = f.root;
      t.order.push_back(f.id);
      if (auto c = children.find(f.id); c != children.end()) {
        // The stack returns the last item first, so the children are pushed in reverse: for
        // children 2 and 3, 3 is pushed before 2 and 2 is visited first.
        for (auto k = c->second.rbegin(); k != c->second.rend(); ++k) stack.push_back({*k, f.depth + 1, f.root});
      }
    }
  }
  return t;
}

// Climbs from the page through its parents, so a page contains itself. The climb ends after 64
// steps with false, which also ends it when the parents form a loop.
bool pageTree::contains(int64_t ancestor, int64_t id) const {
  int64_t cur = id;
  for (int i = 0; i < 64; i++) {
    if (cur == ancestor) return true;
    if (cur == 0) return false;
    auto it = nodes.find(cur);
    if (it == nodes.end()) return false;
    cur = it->second.parent_id;
  }
  return false;
}

// Returns null when the page or its root is not in the tree. The pointer leads into nodes, so the
// caller must keep the tree alive while using it.
const pageNode* pageTree::site(int64_t id) const {
  auto it = nodes.find(id);
  if (it == nodes.end()) return nullptr;
  auto root = nodes.find(it->second.root_id);
  return root == nodes.end() ? nullptr : &root->second;
}

std::vector<layoutOut> layoutsOut(const cmsStatus& st) {
  std::vector<layoutOut> out;
  for (const auto& l : st.layouts) out.push_back({l.ID, l.Name, l.Label, l.Description, l.Default, l.HasBlocks});
  return out;
}

// An id of 0 means that no layout was chosen and is accepted. Other ids are compared with the
// layouts held in the status, without a call to the CMS.
Err checkLayout(const cmsStatus& st, int64_t id) {
  if (id == 0) return {};
  for (const auto& l : st.layouts) {
    if (l.ID == id) return {};
  }
  return apierr::New("package.layoutUnknown", "the selected page layout does not exist in the CMS", "id", id);
}

namespace {
void walkBlocks(const boost::json::array& list, blockTypes& out) {
  for (const auto& el : list) {
    const auto* o = el.if_object();
    if (!o) continue;
    // An element with a "global" key is not recorded itself, but its slots are still searched
    // below.
    if (!o->contains("global")) {
      const auto* id = o->if_contains("id");
      if (id && id->is_string() && !id->as_string().empty()) {
        const auto* type = o->if_contains("type");
        // A block whose type is missing or not a string is kept with an empty type, so its id is
        // still known. If an id occurs twice, the later block wins.
        out[std::string(id->as_string())] = type && type->is_string() ? std::string(type->as_string()) : "";
      }
    }
    if (const auto* slots = o->if_contains("slots"); slots && slots->is_object()) {
      for (const auto& [k, v] : slots->as_object()) {
        if (v.is_array()) walkBlocks(v.as_array(), out);
      }
    }
  }
}
}  // namespace

// Empty text and JSON null give an empty map, meaning no blocks. Text that does not parse or is
// not an array gives no value, so callers can tell the two apart.
std::optional<blockTypes> blockTypesOf(std::string_view blocksJSON) {
  blockTypes out;
  if (blocksJSON.empty()) return out;
  auto v = json::Parse(blocksJSON);
  if (!v.ok()) return std::nullopt;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  walkBlocks(v->as_array(), out);
  return out;
}

// Collects the names from the folder upwards and joins them in reverse: "Images" inside "Media"
// gives "Media / Images". An unknown id gives an empty string, and an unknown parent ends the path
// at the last folder found.
std::string folderPath(const std::vector<cms::Folder>& list, int64_t id) {
  if (id == 0) return "/";
  std::unordered_map<int64_t, const cms::Folder*> byID;
  for (const auto& f : list) byID.emplace(f.ID, &f);
  std::vector<std::string_view> names;
  int64_t cur = id;
  // The limit of 50 levels ends the climb when the parents form a loop.
  for (int i = 0; i < 50; i++) {
    auto it = byID.find(cur);
    if (it == byID.end()) break;
    names.push_back(it->second->Name);
    if (!it->second->ParentID) break;
    cur = *it->second->ParentID;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += " / ";
    out += *n;
  }
  return out;
}

perm::FolderTree folderTreeOf(const std::vector<cms::Folder>& list) {
  perm::FolderTree t;
  for (const auto& f : list) t.Parent[f.ID] = f.ParentID.value_or(0);
  return t;
}

// ---- cmsState ----

cmsState::cmsState(store::Store& st, Clock now, secretbox::Box cmsBox, secretbox::Box hookBox)
    : st_(st),
      now_(std::move(now)),
      cmsBox_(std::move(cmsBox)),
      hookBox_(std::move(hookBox)),
      tree_(now_),
      globals_(now_),
      folders_(now_) {}

// Both settings are read before the lock is taken, so the store access does not hold up readers of
// the state.
void cmsState::load() {
  cmsConfig cfg = loadSettings<cmsConfig>(st_, "cms");
  cmsStatus status = loadSettings<cmsStatus>(st_, "cms_status");
  std::lock_guard l(mu_);
  cfg_ = std::move(cfg);
  status_ = std::move(status);
}

// Returns a copy, so the caller can go on using it without the lock while the configuration
// changes.
cmsConfig cmsState::config() const {
  std::lock_guard l(mu_);
  return cfg_;
}

cmsStatus cmsState::statusCopy() const {
  std::lock_guard l(mu_);
  return status_;
}

// Goes through changeConfig, so that a full replacement waits its turn with the partial changes.
Err cmsState::saveConfig(const cmsConfig& cfg) {
  return changeConfig([&](cmsConfig& c) {
    c = cfg;
    return Err{};
  });
}

Err cmsState::changeConfig(const std::function<Err(cmsConfig&)>& fn) {
  // Held across reading, changing and saving, so that two concurrent changes cannot overwrite each
  // other. mu_ is taken only briefly inside, which lets readers continue during the save.
  std::lock_guard w(cfgWriteMu_);
  cmsConfig next = config();
  TP_RETURN_IF_ERROR(fn(next));
  // Saved before cfg_ is replaced: if fn or the save fails, the configuration in memory stays as
  // it was.
  TP_RETURN_IF_ERROR(saveSettings(st_, "cms", next));
  std::lock_guard l(mu_);
  cfg_ = std::move(next);
  return {};
}

void cmsState::updateStatus(const std::function<void(cmsStatus&)>& fn) {
  std::lock_guard w(statusWriteMu_);
  cmsStatus next;
  {
    std::lock_guard l(mu_);
    // fn works on the live status while mu_ is held, so readers of the status and configuration
    // wait for it; it should be short.
    fn(status_);
    next = status_;
  }
  // The save runs outside mu_ but still under statusWriteMu_, so saves happen in the order of the
  // changes. Unlike in changeConfig, the memory is already updated, and a failed save is only
  // logged.
  if (Err e = saveSettings(st_, "cms_status", next)) Logf("cms status: {}", e.Text());
}

// Makes a new client from the given configuration on each call, so the decrypted token is not kept
// in cmsState.
Result<cms::Client> cmsState::client(const cmsConfig& cfg) const {
  if (!cfg.connected()) return apierr::New("cms.notConnected", "no CMS is connected");
  auto token = cmsBox_.Decrypt(cfg.token_enc);
  if (!token.ok()) {
    return apierr::New("cms.tokenUndecryptable",
                       "the stored CMS token cannot be decrypted – was TP_ENCRYPTION_KEY or data/secret.key "
                       "changed? Enter the token again.");
  }
  return cms::New(cfg.url, *token);
}

Result<std::shared_ptr<const pageTree>> cmsState::tree(const Context& ctx) {
  // There is only one tree, hence the fixed key 0. An error is returned with a duration of zero,
  // while a tree counts as fresh for 120 seconds.
  return tree_.get(0, [&]() -> decltype(tree_)::Fetched {
    auto c = client(config());
    if (!c.ok()) return {c.error(), Duration::zero()};
    auto pages = c->Pages(ctx);
    if (!pages.ok()) return {pages.error(), Duration::zero()};
    auto t = std::make_shared<pageTree>(buildPageTree(*pages));
    t->at = now_();
    return {std::shared_ptr<const pageTree>(std::move(t)), kTreeFresh};
  });
}

void cmsState::invalidatePageTree() {
  // The types of the global blocks are dropped together with the tree, so both are read again
  // after a change.
  globals_.clear();
  tree_.clear();
}

std::optional<blockTypes> cmsState::globalTypes(int64_t id) {
  return globals_.get(id, [&]() -> decltype(globals_)::Fetched {
    std::optional<blockTypes> result;
    if (auto c = client(config()); c.ok()) {
      // The request gets a time limit of its own, as this method takes no context from its caller.
      Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
      if (auto g = c->GlobalBlock(ctx, id); g.ok()) result = blockTypesOf(g->Blocks.text);
    }
    // A block that cannot be read is not asked for again for a while longer.
    return {result, result ? kGlobalFresh : kGlobalFresh + kGlobalFailPenalty};
  });
}

Result<std::shared_ptr<const std::vector<cms::Folder>>> cmsState::folders(const Context& ctx, const cms::Client& c) {
  // Uses the caller's client, while tree() makes its own. The folder list stays fresh for only 20
  // seconds.
  return folders_.get(0, [&]() -> decltype(folders_)::Fetched {
    auto list = c.Folders(ctx);
    if (!list.ok()) return {list.error(), Duration::zero()};
    return {std::make_shared<const std::vector<cms::Folder>>(std::move(*list)), kFoldersFresh};
  });
}

void cmsState::invalidateFolders() { folders_.clear(); }

// Allows each address 120 deliveries within 60 seconds. Refused calls are not recorded, so they do
// not prolong the wait.
bool cmsState::allowWebhook(const std::string& addr, int64_t now) {
  constexpr size_t kLimit = 120;
  constexpr int64_t kWindow = 60;
  constexpr size_t kMaxAddresses = 10'000;
  auto recent = [&](int64_t t) { return t > now - kWindow; };
  std::lock_guard l(mu_);
  auto& list = hits_[addr];
  // At time 1000 a hit from 940 is dropped and one from 941 still counts.
  std::erase_if(list, [&](int64_t t) { return !recent(t); });
  if (list.size() >= kLimit) return false;
  list.push_back(now);
  // Keeps the number of addresses bounded: first those without a recent hit go, and if that is not
  // enough, all counts start again. The clear also destroys list, so it must not be used after
  // this point.
  if (hits_.size() > kMaxAddresses) {
    std::erase_if(hits_, [&](const auto& kv) { return std::none_of(kv.second.begin(), kv.second.end(), recent); });
    if (hits_.size() > kMaxAddresses) hits_.clear();
  }
  return true;
}

// Only asks; markDelivery does the recording, so the caller decides when a delivery counts as
// handled.
bool cmsState::seenDelivery(const std::string& digest, int64_t now) {
  std::lock_guard l(mu_);
  // Digests are forgotten after 900 seconds: at time 2000 one marked at 1100 is kept and one from
  // 1099 is dropped.
  std::erase_if(seen_, [&](const auto& kv) { return kv.second < now - 900; });
  return seen_.contains(digest);
}

void cmsState::markDelivery(const std::string& digest, int64_t now) {
  if (digest.empty()) return;
  std::lock_guard l(mu_);
  // A digest that is already known keeps its first time. With 5000 held, nothing is added until
  // seenDelivery has dropped old ones.
  if (seen_.size() < 5'000) seen_.emplace(digest, now);
}

}  // namespace tp::server
