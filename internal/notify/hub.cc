// The live hub: open event streams per user, fed without ever waiting on a slow reader.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/notify/notify.h"

namespace tp::notify {

// Does not wait and does not look at the closed flag, so messages queued before a close can still
// be taken out.
std::optional<Message> Sub::TryPop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// True means closed or a message is waiting, so the caller still has to find out which; false
// means the time ran out with neither.
bool Sub::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_ || !queue_.empty(); });
}

bool Sub::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Replaces any earlier callback. It is not run for messages already queued or for a close that has
// already happened.
void Sub::OnSignal(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  signal_ = std::move(fn);
}

// The callback is copied under the lock and run after it is released, so it may call `TryPop` or
// `Closed` on this subscription. `Publish` still holds the hub's lock at that point, so calling a
// `Hub` method from it would lock that mutex again.
bool Sub::offer(const Message& m) {
  std::function<void()> signal;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kRoom) return false;
    queue_.push_back(m);
    signal = signal_;
  }
  cv_.notify_all();
  if (signal) signal();
  return true;
}

void Sub::close() {
  std::function<void()> signal;
  {
    std::lock_guard lock(mu_);
    // Makes closing repeatable: a second close returns here and does not signal again.
    if (closed_) return;
    closed_ = true;
    signal = signal_;
  }
  cv_.notify_all();
  if (signal) signal();
}

std::shared_ptr<Sub> Hub::Subscribe(int64_t user, std::string sessionHash) {
  auto s = std::make_shared<Sub>(user, std::move(sessionHash));
  std::lock_guard lock(mu_);
  subs_[user].insert(s);
  return s;
}

void Hub::Unsubscribe(const std::shared_ptr<Sub>& s) {
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(s->User);
    if (it != subs_.end()) {
      it->second.erase(s);
      // Dropping the empty set keeps `HasUser` right, since that only asks whether the user has an
      // entry.
      if (it->second.empty()) subs_.erase(it);
    }
  }
  s->close();
}

void Hub::Publish(int64_t user, std::string event, std::string data) {
  // The text is held once behind a shared pointer, so queues of several subscribers share it
  // instead of copying it.
  Message m{std::move(event), std::make_shared<const std::string>(std::move(data))};
  std::lock_guard lock(mu_);
  auto it = subs_.find(user);
  if (it == subs_.end()) return;
  for (const auto& s : it->second) s->offer(m);  // a full queue drops the message
}

// Closing only marks the subscriptions; they stay registered and counted until `Unsubscribe`.
void Hub::CloseSession(std::string_view sessionHash) {
  std::lock_guard lock(mu_);
  for (auto& [user, set] : subs_) {
    for (const auto& s : set) {
      if (s->Session == sessionHash) s->close();
    }
  }
}

void Hub::CloseUser(int64_t user) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(user);
  if (it == subs_.end()) return;
  for (const auto& s : it->second) s->close();
}

void Hub::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [user, set] : subs_) {
    for (const auto& s : set) s->close();
  }
}

size_t Hub::Count(int64_t user) const {
  std::lock_guard lock(mu_);
  auto it = subs_.find(user);
  return it == subs_.end() ? 0 : it->second.size();
}

bool Hub::HasUser(int64_t user) const {
  std::lock_guard lock(mu_);
  return subs_.count(user) > 0;
}

}  // namespace tp::notify
