#include "base/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unicode.h"

namespace base {

namespace {

struct Secrets {
  std::mutex m;
  std::set<std::string, std::less<>> texts;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// "Bearer <value>": the value up to the next white space, quote or end.
void mask_bearer_values(std::string& text) {
  constexpr std::string_view kBearer = "Bearer ";
  for (std::size_t at = text.find(kBearer); at != std::string::npos; at = text.find(kBearer, at + 1)) {
    std::size_t begin = at + kBearer.size();
    std::size_t end = begin;
    while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\'' &&
           static_cast<unsigned char>(text[end]) >= 0x20) {
      ++end;
    }
    if (end > begin && text.compare(begin, end - begin, kSecretMask) != 0) text.replace(begin, end - begin, kSecretMask);
  }
}

// Control characters and bytes that are not UTF-8 become "?"; at most max_chars
// characters stay, then the marker.
std::string clean_and_cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4 + kLogCutMarker.size()));
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == max_chars) {
      out += kLogCutMarker;
      return out;
    }
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) {
      out += '?';
      i += 1;
    } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
      out += '?';
      i += 1;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
    ++chars;
  }
  return out;
}

// Opens "vesk.log"; when it has reached the cap, moves it to "vesk.log.1" first.
// The move happens under a lock on the full file and only while the name still
// names it, so processes that write at once rotate it once.
int open_log(const std::filesystem::path& path, std::size_t adding) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    if (static_cast<std::uint64_t>(st.st_size) + adding <= kLogRotateBytes || attempt == 1) return fd;
    if (::flock(fd, LOCK_EX) == 0) {
      struct stat named {};
      if (::lstat(path.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev) {
        std::filesystem::path older = path;
        older += ".1";
        ::rename(path.c_str(), older.c_str());
      }
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::filesystem::path data_dir() {
  std::filesystem::path dir;
  if (const char* forced = std::getenv("VESK_DATA_DIR")) {
    dir = forced;
  } else {
    dir = base::xdg_base_dir("XDG_DATA_HOME", ".local/share") / "Orvel";
  }
  // "a/b/" names the folder "a/b": create that one with the private mode.
  std::filesystem::path folder = dir.has_filename() ? dir : dir.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
  }
  return dir;
}

void add_log_secret(std::string_view secret) {
  if (secret.size() < 6) return;
  auto& s = secrets();
  std::lock_guard lock(s.m);
  s.texts.emplace(secret);
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  {
    auto& s = secrets();
    std::lock_guard lock(s.m);
    for (const auto& secret : s.texts) replace_all(out, secret, kSecretMask);
  }
  mask_bearer_values(out);
  return out;
}

namespace {

// Cuts a huge text before masking (masking scans it whole), but only after a
// margin, so that a secret straddling the cut is still found whole.
std::string mask_clean_cut(std::string_view text, std::size_t max_chars) {
  const std::size_t scan = max_chars * 4 + 4096;
  std::string masked = mask_secrets(text.substr(0, std::min(text.size(), scan)));
  std::string out = clean_and_cut(masked, max_chars);
  if (text.size() > scan && !out.ends_with(kLogCutMarker)) out += kLogCutMarker;
  return out;
}

}  // namespace

std::string clip_outside_text(std::string_view text, std::size_t max_chars) {
  return mask_clean_cut(text, max_chars);
}

std::string log_message(std::string_view message) { return mask_clean_cut(message, kLogLineChars); }

std::string format_log_line(std::int64_t unix_secs, std::string_view message) {
  return fmt::format("{} {}\n", unix_secs < 0 ? 0 : unix_secs, message);
}

void log_line(std::string_view message) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // One write per line so lines from many threads never interleave.
  std::string line = format_log_line(secs, log_message(message));
  int fd = open_log(data_dir() / "vesk.log", line.size());
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace base
