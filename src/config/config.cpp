#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/words.h"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "config.json";

// Serialises every write of "config.json" in this process; recursive so that a
// load inside update_config may write the defaults or move the key out.
std::recursive_mutex& write_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The flock on "settings.lock" this process holds, with its re-entry count;
// guarded by write_mutex().
struct FileLock {
  int fd = -1;
  int depth = 0;
  fs::path dir;
};
FileLock& file_lock() {
  static FileLock l;
  return l;
}

std::atomic<std::int64_t> g_lock_wait_ms{10000};

// ---- typed reads: nullopt when the value does not fit the field's type ----

template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::optional<std::string> read(const base::Json& v) { return base::json_string(v); }
  static base::Json write(const std::string& s) { return s; }
  static constexpr std::string_view kind = "a string";
};

template <>
struct Codec<bool> {
  static std::optional<bool> read(const base::Json& v) { return base::json_bool(v); }
  static base::Json write(bool b) { return b; }
  static constexpr std::string_view kind = "true or false";
};

template <>
struct Codec<std::uint32_t> {
  static std::optional<std::uint32_t> read(const base::Json& v) {
    auto u = base::json_uint(v);
    // Refuses rather than wraps: 4294967296 gives nullopt, where the cast alone would store 0.
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*u);
  }
  static base::Json write(std::uint32_t u) { return u; }
  static constexpr std::string_view kind = "an unsigned 32-bit integer";
};

template <>
struct Codec<double> {
  static std::optional<double> read(const base::Json& v) { return base::json_number(v); }
  static base::Json write(double d) { return d; }
  static constexpr std::string_view kind = "a number";
};

template <>
struct Codec<std::vector<std::string>> {
  static std::optional<std::vector<std::string>> read(const base::Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  static base::Json write(const std::vector<std::string>& list) {
    base::Json out = base::Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
  }
  static constexpr std::string_view kind = "a list of strings";
};

template <typename V>
struct Codec<std::map<std::string, V>> {
  static std::optional<std::map<std::string, V>> read(const base::Json& v) {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, V> out;
    for (const auto& [key, item] : v.items()) {
      auto value = Codec<V>::read(item);
      if (!value) return std::nullopt;
      out.insert_or_assign(key, std::move(*value));
    }
    return out;
  }
  static base::Json write(const std::map<std::string, V>& map) {
    base::Json out = base::Json::object();
    for (const auto& [key, value] : map) out[key] = Codec<V>::write(value);
    return out;
  }
  static constexpr std::string_view kind = "an object";
};

// An ordered object whose member values are kept as they are.
template <>
struct Codec<base::Json> {
  static std::optional<base::Json> read(const base::Json& v) {
    if (!v.is_object()) return std::nullopt;
    return v;
  }
  static base::Json write(const base::Json& v) { return v; }
  static constexpr std::string_view kind = "an object";
};

template <>
struct Codec<std::optional<BarPos>> {
  // An empty outer optional means the value does not fit; an outer one holding an empty inner one
  // means null was read and the position is unset. Returning nullopt for null would turn it into
  // an error.
  static std::optional<std::optional<BarPos>> read(const base::Json& v) {
    if (v.is_null()) return std::optional<BarPos>{};
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    auto x = coordinate(v[0]);
    auto y = coordinate(v[1]);
    if (!x || !y) return std::nullopt;
    return std::optional<BarPos>(BarPos{*x, *y});
  }
  static base::Json write(const std::optional<BarPos>& pos) {
    if (!pos) return nullptr;
    return base::Json::array({pos->first, pos->second});
  }
  static constexpr std::string_view kind = "null or two 32-bit integers";

 private:
  static std::optional<std::int32_t> coordinate(const base::Json& v) {
    auto i = base::json_int(v);
    if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(*i);
  }
};

template <>
struct Codec<std::optional<Stamp>> {
  static std::optional<std::optional<Stamp>> read(const base::Json& v) {
    if (v.is_null()) return std::optional<Stamp>{};  // null counts as absent
    const base::Json* version = base::json_member(v, "version");
    const base::Json* at = base::json_member(v, "at");
    if (!version || !at) return std::nullopt;
    auto version_text = base::json_string(*version);
    auto at_secs = base::json_uint(*at);
    if (!version_text || !at_secs) return std::nullopt;
    return std::optional<Stamp>(Stamp{std::move(*version_text), *at_secs});
  }
  // Needs a stamp that is present: it dereferences without a check and relies on config_to_json
  // skipping a stamp whose present answers false.
  static base::Json write(const std::optional<Stamp>& stamp) {
    return base::Json{{"version", stamp->version}, {"at", stamp->at}};
  }
  static constexpr std::string_view kind = "an object with \"version\" and \"at\"";
};

// ---- the field table: the keys in save order ----

struct Field {
  std::string_view key;
  bool optional_member;  // written only when present (the stamps)
  base::Result<void> (*read)(Config&, const base::Json&);
  void (*write)(const Config&, base::Json&);
  bool (*present)(const Config&);
};

template <auto Member>
struct FieldOps {
  using T = std::remove_cvref_t<decltype(std::declval<Config&>().*Member)>;
  static base::Result<void> read(Config& config, const base::Json& v) {
    auto value = Codec<T>::read(v);
    if (!value) return base::fail("expected {}", Codec<T>::kind);
    config.*Member = std::move(*value);
    return {};
  }
  static void write(const Config& config, base::Json& out) { out = Codec<T>::write(config.*Member); }
  static bool present(const Config& config) {
    // bar_pos is optional too but counts as present: when unset it is saved as null, whereas an
    // absent stamp leaves no key at all.
    if constexpr (std::is_same_v<T, std::optional<Stamp>>) {
      return (config.*Member).has_value();
    } else {
      return true;
    }
  }
};

#define CONFIG_FIELD(name)                                                               \
  Field {                                                                                \
#name, false, &FieldOps < &Config::name> ::read, &FieldOps < &Config::name> ::write, \
        &FieldOps < &Config::name> ::present                                             \
  }
#define CONFIG_STAMP(name)                                                              \
  Field {                                                                               \
#name, true, &FieldOps < &Config::name> ::read, &FieldOps < &Config::name> ::write, \
        &FieldOps < &Config::name> ::present                                            \
  }

const Field kFields[] = {
    CONFIG_FIELD(hold_to_talk),
    CONFIG_FIELD(hold_to_talk_mouse),
    CONFIG_FIELD(hands_free),
    CONFIG_FIELD(paste_last),
    CONFIG_FIELD(copy_last),
    CONFIG_FIELD(language),
    CONFIG_FIELD(mic),
    CONFIG_FIELD(sounds),
    CONFIG_FIELD(mute_while_talking),
    CONFIG_FIELD(show_bar),
    CONFIG_FIELD(cleanup),
    CONFIG_FIELD(verbatim),
    CONFIG_FIELD(styles),
    CONFIG_FIELD(apps),
    CONFIG_FIELD(sites),
    CONFIG_FIELD(words),
    CONFIG_FIELD(replacements),
    CONFIG_FIELD(snippets),
    CONFIG_FIELD(history),
    CONFIG_FIELD(crash_reports),
    CONFIG_FIELD(usage_stats),
    CONFIG_FIELD(theme),
    CONFIG_FIELD(dismissed_banners),
    CONFIG_FIELD(hide_bar_until),
    CONFIG_FIELD(bar_pos),
    CONFIG_FIELD(user_name),
    CONFIG_FIELD(onboarding),
    CONFIG_FIELD(relay_url),
    CONFIG_FIELD(account_email),
    CONFIG_FIELD(polish),
    CONFIG_FIELD(context),
    CONFIG_FIELD(auto_learn),
    CONFIG_FIELD(keep_audio_days),
    CONFIG_FIELD(config_version),
    CONFIG_FIELD(auto_update),
    CONFIG_FIELD(last_version),
    CONFIG_STAMP(update_seen),
    CONFIG_STAMP(update_installing),
    CONFIG_STAMP(update_failed),
};
// Kept out of kFields so that config_to_json writes it only when asked, yet found by known_field
// so that a key in the file reaches account_token instead of extra.
const Field kTokenField = CONFIG_FIELD(account_token);

#undef CONFIG_FIELD
#undef CONFIG_STAMP

const Field* known_field(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  return key == kTokenField.key ? &kTokenField : nullptr;
}

// ---- reading ----

void upgrade_old_keys(base::Json& obj) {
  // A file lacking this key reads as "done", while a fresh default record holds an empty text, so
  // the two stay distinguishable.
  if (!obj.contains("onboarding")) obj["onboarding"] = "done";
  auto replace_flag = [&](std::string_view old_key, std::string_view new_key, std::string_view when_false,
                          std::string_view otherwise) {
    auto it = obj.find(old_key);
    if (it == obj.end()) return;
    // Only a literal false selects when_false; true, null or a text select the other value. So
    // "keep_history": false becomes "history": "never", and true becomes "forever".
    bool was_false = it->is_boolean() && !it->get<bool>();
    // The old key goes even when the new one is present and wins; left in place it would be filed
    // in extra and written by later saves.
    obj.erase(it);
    if (!obj.contains(new_key)) obj[std::string(new_key)] = was_false ? when_false : otherwise;
  };
  replace_flag("ai_tidy", "cleanup", "none", "light");
  replace_flag("keep_history", "history", "never", "forever");
}

// The record a file's text holds; the error names the fault but never quotes the text.
base::Result<Config> parse_config_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("begins with a byte order mark");
  if (!base::is_valid_utf8(text)) return base::fail("not UTF-8 text");
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail(std::move(parsed.error().message));
  base::Json obj = std::move(*parsed);
  if (obj.is_object()) upgrade_old_keys(obj);
  if (!obj.is_object()) return base::fail("found {}, expected a Config object", base::json_kind(obj));

  Config config = default_config();
  for (auto& [key, value] : obj.items()) {
    const Field* field = known_field(key);
    if (!field) {
      config.extra[key] = std::move(value);
      continue;
    }
    if (auto ok = field->read(config, value); !ok) return base::fail("{}: {}", key, ok.error());
  }
  // Lists left as an older version made them follow the new defaults; the
  // defaults of the builds that named another platform's applications count too.
  if (config.apps == default_app_lists(false) || config.apps == other_platform_app_lists()) {
    config.apps = default_app_lists(true);
  }
  return config;
}

// Reading writes defaults only for Missing; Unreadable leaves the file untouched until a save puts
// it aside.
enum class FileState { Missing, Read, Unreadable };

struct FileRead {
  FileState state = FileState::Missing;
  base::Result<Config> config = base::fail("missing");
  std::size_t content_hash = 0;
};

FileRead read_file_state(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return {};
  auto file = base::data_file_path(path);
  if (!file) return {FileState::Unreadable, base::fail(std::move(file.error()))};
  if (fs::symlink_status(*file, ec).type() == fs::file_type::not_found) return {};  // a link to a name still free
  auto text = base::read_regular_file(*file, base::kSettingsFileBytes);
  if (!text) return {FileState::Unreadable, base::fail(std::move(text.error()))};
  auto config = parse_config_text(*text);
  return {config ? FileState::Read : FileState::Unreadable, std::move(config), std::hash<std::string>{}(*text)};
}

// Logs an unreadable file once per content: the bar re-reads every second.
void log_unreadable_once(const fs::path& path, const FileRead& file) {
  static std::mutex m;
  // Holds only the latest signature: contents A, B, A in turn give three log lines, while A read
  // again and again gives one.
  static std::string last;
  const std::string& reason = file.config.error();
  std::string signature = fmt::format("{}|{}|{}", path.string(), file.content_hash, reason);
  {
    std::lock_guard lock(m);
    if (signature == last) return;
    last = std::move(signature);
  }
  base::log_line(fmt::format("config.json unreadable ({}), using defaults", reason));
}

// Keeps an unreadable "config.json" under another name before a save replaces it,
// so that one bad value never wipes the person's words and snippets. The copy is
// a new private file holding the bytes; a link is read, never changed, and when
// its target holds no readable bytes the link itself is kept.
base::Result<void> keep_unreadable_aside(const fs::path& dir) {
  fs::path path = dir / kFileName;
  auto current = read_file_state(path);
  if (current.state != FileState::Unreadable) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  bool is_link = S_ISLNK(st.st_mode);
  if (!is_link && !S_ISREG(st.st_mode)) return {};  // a FIFO or device holds nothing to keep
  std::uint64_t secs = base::system_clock().unix_seconds();
  // Copies made within one second differ by a suffix: config.json.unreadable-1700000000 comes
  // first, then the same name with -2, up to -99. When all are taken the save fails.
  for (int n = 1; n < 100; ++n) {
    std::string name = fmt::format("{}.unreadable-{}", kFileName, secs);
    if (n > 1) name += fmt::format("-{}", n);
    fs::path aside = dir / name;
    std::error_code ec;
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
    // The limit is lifted far above the one used for loading, so a file refused only for its size
    // can still be copied whole.
    if (auto bytes = base::read_regular_file(path, std::numeric_limits<std::size_t>::max() / 2, is_link)) {
      return base::atomic_write(aside, *bytes, 0600);
    }
    if (is_link) {
      fs::copy_symlink(path, aside, ec);  // the link, not its target
      if (!ec) return {};
    } else if (::link(path.c_str(), aside.c_str()) == 0) {
      // A hard link shares the old file's inode; the rename that ends the save swaps only the
      // config.json name and leaves the bytes reachable under this one.
      return {};  // the same bytes without reading them; the mode stays
    }
    return base::fail("config.json is unreadable and could not be kept aside");
  }
  return base::fail("config.json is unreadable and could not be kept aside");
}

}  // namespace

base::Result<Config> parse_config(std::string_view text) { return parse_config_text(text); }

TextMap default_styles() {
  return {{"email", "formal"}, {"other", "formal"}, {"personal", "formal"}, {"work", "formal"}};
}

ListMap default_app_lists(bool current) {
  if (current) {
    ListMap lists;
    for (const auto& app : platform::words::kKnownApps) lists[std::string(app.category)].emplace_back(app.name);
    return lists;
  }
  return {
      {"email", {"outlook", "olk", "thunderbird"}},
      {"work", {"slack", "teams", "ms-teams", "code", "cursor", "winword", "excel", "powerpnt", "notion"}},
      {"personal", {"whatsapp", "telegram", "discord", "signal"}},
  };
}

ListMap other_platform_app_lists() {
  return {
      {"email", {"mail", "microsoft outlook", "thunderbird"}},
      {"work",
       {"slack", "microsoft teams", "code", "cursor", "microsoft word", "microsoft excel", "microsoft powerpoint",
        "notion"}},
      {"personal", {"whatsapp", "telegram", "discord", "signal", "messages"}},
  };
}

ListMap default_sites() {
  return {
      {"email", {"gmail", "outlook"}},
      {"personal", {"whatsapp", "messenger"}},
      {"work", {"slack", "notion", "jira"}},
  };
}

Config default_config() { return Config{}; }

base::Json config_to_json(const Config& config, bool with_key) {
  base::Json out = base::Json::object();
  for (const auto& f : kFields) {
    if (f.optional_member && !f.present(config)) continue;
    f.write(config, out[std::string(f.key)]);
  }
  for (const auto& [key, value] : config.extra.items()) {
    if (known_field(key)) continue;  // a known name never leaves through the extras
    out[key] = value;
  }
  if (with_key) out[std::string(kTokenField.key)] = config.account_token;
  return out;
}

Config read_config_file(const fs::path& dir) {
  fs::path path = dir / kFileName;
  auto file = read_file_state(path);
  if (file.state == FileState::Read) return std::move(*file.config);
  if (file.state == FileState::Unreadable) {
    log_unreadable_once(path, file);
    return default_config();
  }
  // Writing the defaults is not a condition for returning them: when the lock or the save fails
  // the caller still gets a usable record. The lock taken inside save_config_to nests on this one.
  Config defaults = default_config();
  auto lock = lock_settings(dir);
  if (!lock) return defaults;
  std::error_code ec;
  // Another writer may have created it meanwhile.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) (void)save_config_to(dir, defaults);
  return defaults;
}

namespace {

// What tells one state of the file from another without reading it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool settled(const FileId& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::max(id.mtime.tv_sec, id.ctime.tv_sec) + 1 < now.tv_sec;
}

// Bumped by every save of this process, so a copy kept before it is not used.
std::atomic<std::uint64_t> g_saves{0};

struct KeptConfig {
  std::mutex mutex;
  fs::path dir;
  std::optional<FileId> id;
  std::uint64_t saves = 0;
  std::optional<Config> config;
};
KeptConfig& kept_config() {
  static KeptConfig kept;
  return kept;
}

// The file itself may hold the key (0600): it moves into the credential store at
// the next save made off the main loop, never at a load, so that a keyring prompt
// only follows something the person did.
Config with_key(Config config) {
  if (config.account_token.empty()) {
    config.account_token = load_vesk_key();
    return config;
  }
  base::add_log_secret(config.account_token);
  return config;
}

}  // namespace

Config load_config_kept() {
  fs::path dir = base::data_dir();
  const std::uint64_t saves = g_saves.load();
  std::optional<FileId> id = file_id(dir / kFileName);
  auto& kept = kept_config();
  {
    std::lock_guard lock(kept.mutex);
    if (id && kept.config && kept.id == id && kept.saves == saves && kept.dir == dir) return with_key(*kept.config);
  }
  Config config = read_config_file(dir);
  // Kept only when the file did not change during the read and its times are
  // a second old: the file system's clock steps coarsely, so two writes in one
  // step could otherwise look the same.
  if (id && file_id(dir / kFileName) == id && settled(*id)) {
    std::lock_guard lock(kept.mutex);
    kept.dir = dir;
    kept.id = id;
    kept.saves = saves;
    kept.config = config;
  }
  return with_key(std::move(config));
}

Config load_config() { return with_key(read_config_file(base::data_dir())); }

base::Result<void> save_config(const Config& config) { return save_config_to(base::data_dir(), config); }

// Must run on the thread that called lock_settings, since a recursive mutex may be unlocked only
// by its owner. A moved-from lock has held_ false and releases nothing.
SettingsLock::~SettingsLock() {
  if (!held_) return;
  FileLock& l = file_lock();
  // Nested locks each hold the mutex once but share one flock: at depth 2 the inner destructor
  // leaves fd open, and the outer one closes it.
  if (--l.depth == 0) {
    if (l.fd >= 0) ::close(l.fd);  // closing releases the flock
    l.fd = -1;
    l.dir.clear();
  }
  // Comes last, because file_lock() may be touched only while the mutex is held.
  write_mutex().unlock();
}

// Takes the mutex against other threads, then the flock against other processes. On success the
// mutex stays locked until the SettingsLock is destroyed; a failure has no such object, so it must
// unlock through refuse.
base::Result<SettingsLock> lock_settings(const fs::path& dir) {
  write_mutex().lock();
  FileLock& l = file_lock();
  if (l.depth > 0) {
    // Nested on this thread (the mutex is ours): a second flock on a new
    // descriptor would wait on ourselves, so count instead.
    ++l.depth;
    return SettingsLock();
  }
  auto refuse = [](std::string text) {
    write_mutex().unlock();
    return base::fail("{}", text);
  };
  if (!dir.empty()) {
    if (auto made = base::make_private_dir(dir); !made) return refuse(made.error());
  }
  fs::path path = dir / kSettingsLockFile;
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise keep the
  // flock alive after our close. O_NOFOLLOW makes the open fail when the lock file is a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_wait_ms.load());
  // LOCK_NB turns the wait into a poll every 2 ms, so the deadline can end it; a blocking call
  // could wait without limit. An interrupted call is retried at once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return refuse(std::string(kSettingsBusy));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  l.fd = fd;
  l.depth = 1;
  l.dir = dir;
  // The temporary is moved into the result, which clears its held_, so the release runs once, when
  // the caller's lock ends.
  return SettingsLock();
}

void remove_stale_temp_files(const fs::path& dir) {
  auto lock = lock_settings(dir);
  if (!lock) return;
  std::error_code ec;
  std::string prefix = fmt::format("{}.tmp-", kFileName);
  // A failed remove does not end the loop, because increment sets ec anew before it is tested; an
  // error of the listing itself does.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->symlink_status(ec).type() == fs::file_type::directory) continue;
    fs::remove(it->path(), ec);
  }
}

namespace {
bool file_holds_key(const fs::path& dir) {
  auto file = read_file_state(dir / kFileName);
  return file.state == FileState::Read && !file.config->account_token.empty();
}
}  // namespace

base::Result<void> save_config_to(const fs::path& dir, const Config& config) {
  // A record this deep would not load again; refuse it and keep the file. Only
  // the members kept as they are can nest; they are checked before the copy into
  // JSON, which recurses once per level.
  if (base::json_too_deep(config.extra) || base::json_too_deep(config.replacements, 1) ||
      base::json_too_deep(config.snippets, 1)) {
    return base::fail("{}", base::kTooDeep);
  }
  bool keep_key_in_file = !config.account_token.empty() && !store_vesk_key(config.account_token);
  if (!keep_key_in_file && !config.account_token.empty() && file_holds_key(dir))
    base::log_line(fmt::format("the Vesk key moved from config.json into {}", platform::words::kSecretStore));
  base::Json json = config_to_json(config, keep_key_in_file);
  std::string text = write_pretty_json(json);
  auto lock = TRY(lock_settings(dir));
  TRY(keep_unreadable_aside(dir));
  // Through the person's own link the file it names is replaced and the link stays;
  // a refused link was kept aside above and gives way to a plain file.
  fs::path target = dir / kFileName;
  if (auto followed = base::data_file_path(target)) target = *followed;
  auto written = base::atomic_write(target, text, 0600);
  g_saves.fetch_add(1);
  return written;
}

base::Result<Config> update_config(const std::function<void(Config&)>& change) {
  return update_config_checked([&](Config& config) -> base::Result<void> {
    change(config);
    return {};
  });
}

base::Result<Config> update_config_checked(const std::function<base::Result<void>(Config&)>& change) {
  // Lives until the return, so it spans load, change and save, and the locks taken inside nest on
  // it. Without it two writers could load the same record, and the later save would undo the
  // earlier one.
  auto lock = TRY(lock_settings(base::data_dir()));
  // After an unreadable file this is a record of defaults; the save below then puts the old file
  // aside before writing.
  Config config = load_config();
  TRY(change(config));
  TRY(save_config(config));
  return config;
}

// verbatim overrides the cleanup text, so verbatim with "full" gives None. A text other than
// "none" or "full", even an unknown one, counts as Light.
CleanupLevel cleanup_level(const Config& config) {
  if (config.verbatim || config.cleanup == "none") return CleanupLevel::None;
  if (config.cleanup == "full") return CleanupLevel::Full;
  return CleanupLevel::Light;
}

// History "day" caps the days at 1: 7 becomes 1 and 0 stays 0. History "never" gives 0 whatever
// the number, and other values leave it as it is.
std::uint32_t audio_keep_days(const Config& config) {
  if (config.history == "never") return 0;
  if (config.history == "day") return config.keep_audio_days != 0 ? 1 : 0;
  return config.keep_audio_days;
}

namespace testing {
// With a wait of 0, a lock held by another process fails after the first attempt, since the
// deadline has already been reached.
void set_settings_lock_wait(std::chrono::milliseconds wait) { g_lock_wait_ms.store(wait.count()); }
}  // namespace testing

}  // namespace config
