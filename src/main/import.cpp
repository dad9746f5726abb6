#include "main/import.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "config/config.h"
#include "history/history.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kTmpFolder = "import-tmp";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kDatabaseFiles[] = {"history.sqlite", "history.sqlite-wal", "history.sqlite-shm"};

// A missing member, or one that is neither a list nor an object, counts as 0.
std::uint64_t entry_count(const base::Json& obj, std::string_view key) {
  const base::Json* member = base::json_member(obj, key);
  if (!member || !(member->is_array() || member->is_object())) return 0;
  return member->size();
}

std::int64_t history_row_count(const fs::path& folder) {
  auto db = history::open_history(folder);
  if (!db) return 0;
  auto stmt = db->prepare("select count(*) from history");
  if (!stmt || !stmt->step().value_or(false)) return 0;
  return stmt->int64(0).value_or(0);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Linear in both lists: a set of the listed words in ASCII lower case.
base::Json join_words(const base::Json& current, const base::Json& older) {
  // Older ["Foo"] and current ["foo", "Bar"] give ["Foo", "Bar"]: "foo" is already in the set,
  // "Bar" is not. Repeats within the older list stay, and entries that are not strings are kept
  // from both lists.
  base::Json out = older;
  std::unordered_set<std::string> listed;
  listed.reserve(older.size() + current.size());
  for (const auto& w : older) {
    if (w.is_string()) listed.insert(ascii_lower(w.get_ref<const std::string&>()));
  }
  for (const auto& word : current) {
    if (word.is_string() && !listed.insert(ascii_lower(word.get_ref<const std::string&>())).second) continue;
    out.push_back(word);
  }
  return out;
}

base::Result<base::Json> parse_config_text(std::string_view text, std::string_view which) {
  // The JSON grammar has no place for a byte order mark, so it is cut off before parsing.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail("{} config.json: {}", which, parsed.error().message);
  if (!parsed->is_object()) return base::fail("{} config.json: not a JSON object", which);
  return std::move(*parsed);
}

// The older key leaves the older object before the merge; the credential
// store gets it instead once the older history has been read.
std::string take_older_key(base::Json& older) {
  const base::Json* token = base::json_member(older, "account_token");
  std::string key = token && token->is_string() ? token->get<std::string>() : "";
  older.erase("account_token");
  base::add_log_secret(key);
  return key;
}

// Older values win the merge, the key too: it replaces a stored one. A store
// that refuses it leaves it in the settings file (0600), its last member, as a
// settings load does.
void keep_older_key(const std::string& key, base::Json& merged) {
  if (key.empty()) return;
  if (config::store_vesk_key(key)) {
    merged.erase("account_token");
    return;
  }
  base::log_line("import: the credential store would not keep the older Vesk key; it stays in config.json");
  merged.erase("account_token");
  merged["account_token"] = key;
}

base::Result<void> copy_database(const fs::path& older, const fs::path& tmp) {
  std::error_code ec;
  // Leftovers of an interrupted import must go: an old "-wal" file beside a newly copied database
  // would not belong to it.
  fs::remove_all(tmp, ec);
  if (auto made = base::make_private_dir(tmp); !made) return base::fail("mkdir tmp: {}", made.error());
  for (std::string_view name : kDatabaseFiles) {
    fs::path from = older / name;
    // symlink_status looks at the link itself, not at its target. When the status cannot be read
    // the type is not "regular" either, so that case is refused below as well.
    auto type = fs::symlink_status(from, ec).type();
    if (type == fs::file_type::not_found) continue;
    // Links, FIFOs and devices are refused: a copy of /dev/zero never ends.
    if (type != fs::file_type::regular) return base::fail("{}: not a regular file", name);
    if (!fs::copy_file(from, tmp / name, fs::copy_options::overwrite_existing, ec)) {
      return base::fail("{}: {}", name, ec.message());
    }
  }
  return {};
}

// Inserts each older row unless one with the same time, raw and text is there already, so a second
// import of the same rows adds nothing. App and seconds take no part in the comparison. The commit
// is reached only after the last row.
base::Result<void> add_rows(history::Database& from, history::Database& into) {
  auto tx = TRY(history::Transaction::begin(into));
  // In SQL a null equals nothing, not even another null. With nulls read as '' the "not exists"
  // test can match rows that an earlier import wrote.
  auto rows = TRY(from.prepare(
      "select ts, coalesce(app,''), coalesce(seconds,0), coalesce(raw,''), coalesce(text,'') from history order by id"));
  auto insert = TRY(into.prepare(
      "insert into history (ts, app, seconds, raw, text) select ?1,?2,?3,?4,?5 "
      "where not exists (select 1 from history where ts=?1 and raw=?4 and text=?5)"));
  while (TRY(rows.step())) {
    auto ts = rows.real(0);
    if (!ts) return base::fail("old history: a row has no time");
    TRY(insert.bind(1, *ts));
    TRY(insert.bind(2, rows.text(1).value_or("")));
    TRY(insert.bind(3, rows.real(2).value_or(0.0)));
    TRY(insert.bind(4, rows.text(3).value_or("")));
    TRY(insert.bind(5, rows.text(4).value_or("")));
    TRY(insert.step());
    // SQLite takes new bindings only after a stepped statement has been reset.
    TRY(insert.reset());
  }
  return tx.commit();
}

// Copies the older database into "import-tmp" and checks that its rows can be
// read, so that a file that is no database fails before anything is written.
base::Result<history::Database> open_older_history(const fs::path& older, const fs::path& tmp) {
  TRY(copy_database(older, tmp));
  // SQLite may write to the files beside a database even when it only reads rows, so the copy is
  // opened and the older folder stays as it was.
  auto from = TRY(history::Database::open(tmp / kDatabaseFiles[0]));
  auto probe = TRY(from.prepare("select count(*) from history"));
  TRY(probe.step());
  return from;
}

}  // namespace

namespace {
// The settings file of a folder as the data files' rule finds it (through the person's own link).
fs::path settings_file(const fs::path& folder) {
  return base::data_file_path(folder / kConfigFile).value_or(folder / kConfigFile);
}
}  // namespace

std::string import_counts_text(const ImportCounts& c) {
  return fmt::format("words {}, replacements {}, snippets {}, history rows {}", c.words, c.replacements, c.snippets,
                     c.history_rows);
}

ImportCounts import_counts(const fs::path& folder) {
  base::Json obj = base::Json::object();
  if (auto text = base::read_regular_file(settings_file(folder), base::kSettingsFileBytes)) {
    if (auto parsed = base::parse_json(*text); parsed && parsed->is_object()) obj = std::move(*parsed);
  }
  return {entry_count(obj, "words"), entry_count(obj, "replacements"), entry_count(obj, "snippets"),
          history_row_count(folder)};
}

// Recurses by key. Current {"a":1,"b":{"c":2}} with older {"b":{"c":3,"d":4}} gives
// {"a":1,"b":{"c":3,"d":4}}. Lists under a key other than "words", and values whose types differ,
// are replaced whole by the older value.
void merge_settings(base::Json& current, const base::Json& older, std::string_view name) {
  if (current.is_array() && older.is_array() && name == "words") {
    current = join_words(current, older);
    return;
  }
  if (current.is_object() && older.is_object()) {
    for (const auto& [key, value] : older.items()) {
      auto it = current.find(key);
      if (it == current.end()) {
        current[key] = value;
      } else {
        merge_settings(*it, value, key);
      }
    }
    return;
  }
  current = older;
}

base::Result<ImportResult> import_old_data(const fs::path& older, const fs::path& current) {
  auto older_text = TRY(base::read_regular_file(older / kConfigFile, base::kSettingsFileBytes));
  base::Json older_json = TRY(parse_config_text(older_text, "old"));

  std::error_code ec;
  fs::create_directories(current, ec);
  // No other process changes the settings while they are merged.
  auto lock = TRY(config::lock_settings(current));
  (void)config::read_config_file(current);
  ImportCounts before = import_counts(current);

  const fs::path current_file = TRY(base::data_file_path(current / kConfigFile));
  auto current_text = TRY(base::read_regular_file(current_file, base::kSettingsFileBytes));
  base::Json merged = TRY(parse_config_text(current_text, "new"));
  older_json.erase("user_name");
  older_json.erase("config_version");
  std::string older_key = take_older_key(older_json);
  merge_settings(merged, older_json);
  std::string merged_text = base::write_pretty_json(merged);
  // What would not load as settings is never written: the person would lose them all.
  if (auto loads = config::parse_config(merged_text); !loads) return base::fail("merged config.json: {}", loads.error());

  fs::path tmp = current / kTmpFolder;
  // The copy of the older history goes on every way out, a failed one too.
  struct RemoveCopy {
    const fs::path& tmp;
    ~RemoveCopy() {
      std::error_code ignored;
      fs::remove_all(tmp, ignored);
    }
  } remove_copy{tmp};
  std::optional<history::Database> from;
  if (fs::symlink_status(older / kDatabaseFiles[0], ec).type() != fs::file_type::not_found) {
    from.emplace(TRY(open_older_history(older, tmp)));
  }
  if (!older_key.empty()) {
    keep_older_key(older_key, merged);
    merged_text = base::write_pretty_json(merged);
  }
  if (auto written = base::atomic_write(current_file, merged_text, 0600); !written) {
    return base::fail("write tmp: {}", written.error());
  }
  if (from) {
    {
      auto into = TRY(history::open_history(current));
      TRY(add_rows(*from, into));
      history::note_history_write();
    }
    from.reset();
    fs::remove_all(tmp, ec);
  }
  return ImportResult{before, import_counts(current)};
}

void remove_import_leftovers(const fs::path& current) {
  // An import holds the settings lock throughout: holding it, no import is running.
  auto lock = config::lock_settings(current);
  if (!lock) return;
  std::error_code ec;
  const fs::path tmp = current / kTmpFolder;
  if (fs::symlink_status(tmp, ec).type() == fs::file_type::not_found) return;
  if (fs::remove_all(tmp, ec) > 0 && !ec) base::log_line("import: removed the copy a stopped import left");
}

fs::path older_data_dir() { return base::xdg_base_dir("XDG_DATA_HOME", ".local/share") / "Vesk"; }

void first_run_migration() {
  if (std::getenv("VESK_DATA_DIR")) return;
  std::error_code ec;
  // The presence of the settings file marks a folder as already in use, so a later start leaves it
  // alone.
  if (fs::exists(base::data_dir() / kConfigFile, ec)) return;
  fs::path older = older_data_dir();
  if (!fs::exists(older / kConfigFile, ec)) return;
  auto imported = import_old_data(older, base::data_dir());
  if (!imported) {
    base::log_line(fmt::format("first-run migration failed: {}", imported.error()));
    return;
  }
  base::log_line(fmt::format("migrated from {}", older.string()));
}

}  // namespace orvel
