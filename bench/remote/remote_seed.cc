// Seeds a data folder for the remote forwarding benchmark: an administrator with a session opened
// by passkey (so the two-factor rule lets it steer) and an API token. Prints "session <value>" and
// "token <value>".
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/auth/auth.h"
#include "internal/store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: remote_seed DATA-FOLDER USERNAME\n");
    return 2;
  }
  std::string data = argv[1];
  std::filesystem::create_directories(data);
  auto opened = tp::store::Store::Open(data + "/publish.db");
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto& st = **opened;
  tp::store::User u;
  u.Username = argv[2];
  u.Role = "admin";
  if (tp::Err e = st.CreateUser(u, tp::auth::RandomToken())) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  auto session = st.CreateSessionFull(u.ID, std::chrono::hours(12), "", "bench", true, std::nullopt);
  std::string token = "tp_" + tp::auth::RandomToken();
  auto tok = st.CreateAPIToken(u.ID, "bench", token, token.substr(0, 10), std::nullopt);
  if (!session.ok() || !tok.ok()) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  std::printf("session %s\ntoken %s\n", session->c_str(), token.c_str());
  return st.Close() ? 1 : 0;
}
