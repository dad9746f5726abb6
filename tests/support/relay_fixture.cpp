/*
 * Gives each test its own data folder, credential session and relay, then takes the relay
 * environment, relay and folder down in reverse order. Sign-in answers are process-wide, so
 * use_account_mode installs them and TearDown clears them before the next test.
 */
#include "support/relay_fixture.h"

#include <cstdlib>

#include "account/session.h"
#include "base/file.h"
#include "cloud/cloud.h"
#include "cloud/sign_in.h"

namespace support {

void RelayTest::SetUp() {
  // The pid separates test programs running at once, the counter the tests within one program.
  static std::atomic<int> n{0};
  data_dir = std::filesystem::temp_directory_path() /
             ("orvel-relay-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(data_dir);
  ::setenv("VESK_DATA_DIR", data_dir.c_str(), 1);
  ::setenv("VESK_CRED_MEMORY", "1", 1);
  ::unsetenv("VESK_FAKE_STALL");
  account::testing::reset_account_session(credentials::CredentialStore::memory());
  relay = std::make_unique<FakeRelay>();
  env = std::make_unique<ScopedRelayEnv>(*relay);
  cloud::forget_speech_token();
}

void RelayTest::TearDown() {
  cloud::testing::set_sign_in_answers(std::nullopt);
  cloud::forget_speech_token();
  // env was made from *relay, so it goes first.
  env.reset();
  relay.reset();
  // With an error code, a folder that cannot be removed does not throw.
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
}

config::Config RelayTest::settings() const {
  config::Config c = config::default_config();
  c.account_token = "own-key";
  c.relay_url = "https://relay.invalid";  // VESK_RELAY_URL wins
  return c;
}

void RelayTest::use_account_mode() {
  // The answers hold their own share of the counter, not the fixture.
  auto forgets_seen = forgets;
  cloud::testing::set_sign_in_answers(cloud::SignInAnswers{
      [](const config::Config&) { return std::string("account"); },
      [forgets_seen](const config::Config&) -> base::Result<std::string> {
        // No forgets give "acc-1", one gives "acc-2"; asking again without a forget repeats the
        // credential.
        return "acc-" + std::to_string(forgets_seen->load() + 1);
      },
      [](const config::Config&) { return true; },
      [forgets_seen] { ++*forgets_seen; },
  });
}

std::string RelayTest::log_text() const { return base::read_file(data_dir / "vesk.log").value_or(""); }

}  // namespace support
