// "account_state", which the hub polls every second on the main thread, against
// the real Secret Service (run inside tests/support/with-services). Goal: under 1 ms,
// signed out and signed in.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "account/commands.h"
#include "account/session.h"
#include "config/config.h"

namespace {

// Each benchmark calls prepare for its own data folder, keychain service name and fresh session,
// then sets the stored credentials and hands over to run. The timed loop there checks the mode of
// each answer, so a figure stands for the expected sign-in state. False means the benchmark is
// already marked skipped and the caller must return.
bool prepare(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return false;
  }
  ::setenv("VESK_DATA_DIR", tmpl.c_str(), 1);
  ::unsetenv("VESK_CRED_MEMORY");
  std::string service = "orvel-bench-" + std::to_string(::getpid());
  ::setenv("VESK_CRED_SERVICE", service.c_str(), 1);
  // Comes after the variables are set, because the store is built from the environment.
  account::testing::reset_account_session(credentials::CredentialStore::from_environment());
  // With another kind of store the timing would leave out the Secret Service.
  if (credentials::account_session().store.kind() != credentials::StoreKind::Keychain) {
    state.SkipWithError("no keychain store");
    return false;
  }
  if (!config::save_config(config::default_config())) {
    state.SkipWithError("settings not saved");
    return false;
  }
  return true;
}

void run(benchmark::State& state, const char* mode) {
  for (auto _ : state) {
    base::Json answer = account::account_state();
    benchmark::DoNotOptimize(answer);
    if (answer["mode"] != mode) state.SkipWithError("unexpected mode");
  }
}

void BM_account_state_signed_out(benchmark::State& state) {
  if (!prepare(state)) return;
  // Both benchmarks share one process id, hence one service name, so a leftover token could change
  // the mode.
  credentials::account_session().store.remove("refresh");
  run(state, "out");
}

void BM_account_state_signed_in(benchmark::State& state) {
  if (!prepare(state)) return;
  credentials::store_refresh_token("rt-bench");
  if (!credentials::account_session().store.set("device", "r1-test-bench")) state.SkipWithError("device not stored");
  run(state, "account");
  // Keychain entries can outlive the process, so both are taken out again.
  credentials::clear_sign_in();
  credentials::account_session().store.remove("device");
}

}  // namespace

BENCHMARK(BM_account_state_signed_out)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_account_state_signed_in)->Unit(benchmark::kMicrosecond);
