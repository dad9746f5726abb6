#pragma once
// Sign-in with an e-mailed code, the device identity, sign-out, the mode word's
// state object for the pages, the account links and the command-line modes.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace config {
struct Config;
}

namespace account {

struct RelayError;

// {"kind", "message", "status"} of a failed code request.
base::Json code_request_error(const RelayError& error);
// The same for a verification, with "tries_left".
base::Json verify_error(const RelayError& error);
// {"kind": "offline", "message": "You need an internet connection to sign in."}
base::Json offline_sign_in_error();

// The relay's reply, or a SignInError object.
std::expected<base::Json, base::Json> request_sign_in_code(std::string_view relay_url, std::string_view email,
                                                           bool resend);
std::expected<void, base::Json> sign_in_verify(std::string_view relay_url, std::string_view email,
                                               std::string_view code);
// Tells the relay when a token is at hand, then forgets the sign-in here. Never fails.
void sign_out(std::string_view relay_url);

// The "/auth/verify" body, keys in order.
base::Json verify_body(std::string_view email, std::string_view code, std::string_view device_id,
                       std::string_view device_name);

// The computer's name: PRETTY_HOSTNAME of machine-info, else the host name,
// else "This Mac" (the name the relay knows as the fallback).
std::string device_name(const std::filesystem::path& machine_info);

struct DeviceIdSources {
  std::optional<std::string> tag;        // "VESK_DEVICE_TAG"
  std::filesystem::path machine_id;      // "/etc/machine-id"
  std::function<std::string()> random20; // 20 secure random bytes
};
// A new device id: "r1-test-" + tag, "w1-" + 40 hex digits over the machine id,
// or "r1-" + 40 hex digits of random bytes.
std::string make_device_id(const DeviceIdSources& sources);
// The id for a sign-in: the stored entry when longer than 7 bytes, else a new
// one, stored only when the entry was missing or too short (never over an
// entry that could not be read).
std::string device_id_for_sign_in();

// AccountState: {"mode", "accounts", "email", "summary", "device_id"}.
base::Json compose_account_state(const config::Config& config);
base::Json load_account_state();

// "terms", "privacy", "support", "micsettings"; any other name opens nothing.
void open_account_link(std::string_view name);
// The address a link name opens, none for an unknown name or one with no form here.
std::optional<std::string> account_link_address(std::string_view name);

// The "--signin" mode: the arguments after "--signin"; returns what it printed.
std::string cli_sign_in(const std::vector<std::string>& args);
// The "--signout" mode: "signed out\n".
std::string cli_sign_out();

namespace testing {
// Where the device name and id are read from (tests); empty restores the system's.
void set_device_files(std::filesystem::path machine_info, std::filesystem::path machine_id);
}  // namespace testing

}  // namespace account
