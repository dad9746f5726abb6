/*
 * Turns start at login on or off by writing or removing a desktop entry in the autostart folder.
 * switch_login_item finds the running program through /proc, has autostart_entry build the text
 * with a quoted Exec line, and replaces the file atomically. Failures carry the stage that failed:
 * finding the program, making the folder or changing the file.
 */
#include "platform/login_item.h"

#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/unicode.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Exec quoting of the desktop entry format: inside double quotes, the characters
// " ` $ \ take a backslash; then the value's own escapes double each backslash
// and "%" is written "%%" (it opens a field code).
std::string quote_exec_argument(std::string_view arg) {
  // Two passes in this order: a $ in the path becomes \$ and then \\$, and a single backslash ends
  // up as four. Swapping them would leave the quoting backslashes undoubled.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

fs::path autostart_dir() { return base::xdg_base_dir("XDG_CONFIG_HOME", ".config") / "autostart"; }

fs::path login_item_file(std::string_view label) { return autostart_dir() / (std::string(label) + ".desktop"); }

bool login_item_present(std::string_view label) {
  std::error_code ec;
  // Looks at the entry itself without following links, so a dangling symlink counts as present,
  // and removal deletes that same link. A failed lookup counts as absent.
  return fs::exists(fs::symlink_status(login_item_file(label), ec));
}

base::Result<std::string> autostart_entry(const fs::path& program) {
  const std::string& path = program.native();
  if (!program.is_absolute()) return base::fail("the program's path is not absolute");
  if (!base::is_valid_utf8(path)) return base::fail("the program's path is not UTF-8");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvel\n"
      "Comment=Dictation in every application\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      quote_exec_argument(path));
}

std::expected<void, LoginItemFailure> switch_login_item(std::string_view label, bool on) {
  fs::path file = login_item_file(label);
  std::error_code ec;
  if (!on) {
    // A missing file sets no error, so switching off twice succeeds.
    fs::remove(file, ec);
    if (ec) return std::unexpected(LoginItemFailure{LoginItemError::Change, ec.message()});
    return {};
  }
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(LoginItemFailure{LoginItemError::Program, ec.message()});
  auto entry = autostart_entry(program);
  if (!entry) return std::unexpected(LoginItemFailure{LoginItemError::Program, entry.error()});
  // The folder may not exist yet on a new account; an existing one is no error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(LoginItemFailure{LoginItemError::Folder, ec.message()});
  if (auto written = base::atomic_write(file, *entry, 0644); !written) {
    return std::unexpected(LoginItemFailure{LoginItemError::Change, written.error()});
  }
  return {};
}

}  // namespace platform
