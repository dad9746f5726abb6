#include "base/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/unicode.h"

namespace base {

namespace {

struct Secrets {
  std::mutex m;
  std::set<std::string, std::less<>> texts;
  std::vector<std::string> forms;  // of every text, lower-cased
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Byte ranges of a text to replace by the mask; overlapping ranges are joined.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

std::string replace_spans(std::string_view text, Spans spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    if (begin < copied) begin = copied;
    out.append(text.substr(copied, begin - copied));
    out += kSecretMask;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Every occurrence of a secret in any letter case; `lowered` is the text in lower case.
void find_secret(std::string_view lowered, const std::string& secret_lowered, Spans& spans) {
  for (std::size_t at = lowered.find(secret_lowered); at != std::string_view::npos;
       at = lowered.find(secret_lowered, at + 1)) {
    spans.emplace_back(at, at + secret_lowered.size());
  }
}

// The forms a secret takes when a peer echoes it: as sent, JSON-escaped, percent-encoded.
std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> forms{ascii_lowered(secret)};
  std::string json;
  std::string percent;
  for (char c : secret) {
    if (c == '/') json += "\\/";
    else json += c;
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') percent += c;
    else percent += fmt::format("%{:02x}", byte);
  }
  for (auto& form : {json, percent}) {
    auto lowered = ascii_lowered(form);
    if (std::find(forms.begin(), forms.end(), lowered) == forms.end()) forms.push_back(std::move(lowered));
  }
  return forms;
}

bool is_value_end(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ',' || c == '&' || c == ';' ||
         static_cast<unsigned char>(c) < 0x20;
}

// "Bearer <value>" in any letter case: the value up to the next white space, quote or end.
void find_bearer_values(std::string_view text, std::string_view lowered, Spans& spans) {
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t at = lowered.find(kBearer); at != std::string_view::npos; at = lowered.find(kBearer, at + 1)) {
    std::size_t begin = at + kBearer.size();
    if (begin >= text.size() || (text[begin] != ' ' && text[begin] != '\t')) continue;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !is_value_end(text[end]) && text[end] != '}') ++end;
    if (end > begin && text.substr(begin, end - begin) != kSecretMask) spans.emplace_back(begin, end);
  }
}

// Names of JSON members and form fields whose values are credentials.
bool is_secret_name(std::string_view lowered) {
  for (std::string_view piece : {"token", "secret", "password", "passwd", "authorization", "apikey", "api_key"}) {
    if (lowered.find(piece) != std::string_view::npos) return true;
  }
  return lowered == "code" || lowered == "key" || lowered.ends_with("_code") || lowered.ends_with("_key");
}

}  // namespace

namespace {

void scan_named_values(std::string_view text, const std::function<bool(std::string_view)>& secret_name, Spans& spans) {
  const std::string lowered = ascii_lowered(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // "name": "value" (also cut short by the end of the text)
    if (c == '"') {
      std::size_t close = i + 1;
      while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
      if (close >= text.size()) return;
      std::string_view name = std::string_view(lowered).substr(i + 1, close - i - 1);
      std::size_t at = close + 1;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
      if (at < text.size() && text[at] == ':') {
        ++at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at < text.size() && text[at] == '"' && secret_name(name)) {
          std::size_t end = at + 1;
          while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
          end = std::min(end, text.size());
          if (end > at + 1) spans.emplace_back(at + 1, end);
          i = end + 1;
          continue;
        }
      }
      i = close + 1;
      continue;
    }
    // name=value, as in a query or a form
    if (c == '=' && i > 0) {
      std::size_t begin = i;
      while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_' ||
                           text[begin - 1] == '-')) {
        --begin;
      }
      std::size_t end = i + 1;
      while (end < text.size() && !is_value_end(text[end])) ++end;
      if (begin < i && end > i + 1 && secret_name(std::string_view(lowered).substr(begin, i - begin))) {
        spans.emplace_back(i + 1, end);
      }
      i = end;
      continue;
    }
    ++i;
  }
}

}  // namespace

void find_named_values(std::string_view text, const std::function<bool(std::string_view)>& name_matches,
                       std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  scan_named_values(text, name_matches, spans);
  // An echo of a JSON text inside a JSON text: \"name\": \"value\". Read once more with only
  // the escaped quotes as quotes (same length, so the ranges hold for the text as it is).
  if (text.find("\\\"") == std::string_view::npos) return;
  std::string unescaped(text);
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '\\' && i + 1 < unescaped.size() && unescaped[i + 1] == '"') {
      unescaped[i++] = ' ';
    } else if (unescaped[i] == '"') {
      unescaped[i] = ' ';
    }
  }
  const std::size_t before = spans.size();
  scan_named_values(unescaped, name_matches, spans);
  for (std::size_t i = before; i < spans.size(); ++i) {
    if (spans[i].second > spans[i].first + 1 && text[spans[i].second - 1] == '\\') --spans[i].second;
  }
}

namespace {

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
int open_log(const std::filesystem::path& named, std::size_t adding) {
  auto followed = data_file_path(named);
  if (!followed) {
    // The log cannot hold its own refusal: the one place left to say it is the terminal.
    static std::once_flag said;
    std::call_once(said, [&] { std::fprintf(stderr, "orvel: no log: %s\n", log_message(followed.error()).c_str()); });
    return -1;
  }
  const std::filesystem::path& path = *followed;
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

std::filesystem::path data_dir_path() {
  if (const char* forced = std::getenv("VESK_DATA_DIR")) return forced;
  return base::xdg_base_dir("XDG_DATA_HOME", ".local/share") / "Orvel";
}

std::filesystem::path data_dir() {
  std::filesystem::path dir = data_dir_path();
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
  if (secret.size() < kMinMaskedBytes) return;
  auto& s = secrets();
  std::lock_guard lock(s.m);
  if (!s.texts.emplace(secret).second) return;
  for (auto& form : secret_forms(secret)) s.forms.push_back(std::move(form));
}

std::string mask_secrets(std::string_view text) {
  const std::string lowered = ascii_lowered(text);
  Spans spans;
  {
    auto& s = secrets();
    std::lock_guard lock(s.m);
    for (const auto& form : s.forms) find_secret(lowered, form, spans);
  }
  find_bearer_values(text, lowered, spans);
  find_named_values(text, is_secret_name, spans);
  if (spans.empty()) return std::string(text);
  return replace_spans(text, std::move(spans));
}

std::string mask_texts(std::string_view text, const std::vector<std::string>& texts,
                       const std::function<bool(std::string_view)>& text_name) {
  Spans spans;
  for (const auto& sent : texts) {
    if (sent.size() < kMinMaskedBytes) continue;
    // As sent, and as it reads inside a JSON text once or twice over.
    std::string once = dump_compact(Json(sent));
    once = once.substr(1, once.size() - 2);
    std::string twice = dump_compact(Json(once));
    twice = twice.substr(1, twice.size() - 2);
    for (const std::string& form : {sent, once, twice}) {
      for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
        spans.emplace_back(at, at + form.size());
      }
    }
  }
  if (text_name) find_named_values(text, text_name, spans);
  if (spans.empty()) return std::string(text);
  return replace_spans(text, std::move(spans));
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

std::string clip_outside_text(std::string_view text, std::size_t max_chars) { return mask_clean_cut(text, max_chars); }

std::string log_message(std::string_view message) { return mask_clean_cut(message, kLogLineChars); }

std::string format_log_line(std::int64_t unix_secs, std::string_view message) {
  return fmt::format("{} {}\n", unix_secs < 0 ? 0 : unix_secs, message);
}

void log_line(std::string_view message) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One write per line so lines from many threads never interleave.
  std::string line = format_log_line(secs, log_message(message));
  int fd = open_log(data_dir() / "vesk.log", line.size());
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace base
