// Serves the fake relay until killed, so the command-line modes can be tried:
//   VESK_RELAY_URL=<url> VESK_CA_FILE=<ca> orvel --try ...
// Each polish request's instruction is written to stderr.
//   orvel-fake-relay [--garbage deep-json|deep-frames|big-error|echo-error]
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_garbage.h"
#include "support/fake_llm.h"
#include "support/fake_relay.h"

int main(int argc, char** argv) {
  std::optional<support::Garbage> garbage;
  if (argc == 3 && std::string(argv[1]) == "--garbage") {
    garbage = support::garbage_named(argv[2]);
    if (!garbage) {
      std::fprintf(stderr, "orvel-fake-relay: unknown garbage mode %s\n", argv[2]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  support::FakeRelay relay;
  support::install_fake_llm(relay);
  // The desktop tests see what the polish box sent: its instruction and text.
  relay.set_llm_handler("polish", [](const support::HttpExchange&, const base::Json& body) {
    auto field = [&](const char* key) {
      const auto* v = base::json_member(body, key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    std::fprintf(stderr, "polish instruction: %s\n", field("instruction").c_str());
    std::fprintf(stderr, "polish text: %s\n", field("text").c_str());
    return support::HttpAnswer::json({{"text", "Polish: " + field("text")}});
  });
  support::FakeAccount account(relay);
  account.on_code_sent([](const std::string& email, const std::string& code) {
    std::fprintf(stderr, "code for %s: %s\n", email.c_str(), code.c_str());
  });
  if (garbage) support::install_garbage(relay, *garbage);
  std::printf("port %u\nurl %s\nca %s\n", relay.port(), relay.base_url().c_str(), relay.ca_file().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
