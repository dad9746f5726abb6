#include "main/import.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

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

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

base::Json join_words(const base::Json& current, const base::Json& older) {
  base::Json out = older;
  for (const auto& word : current) {
    bool listed = word.is_string() && std::any_of(out.begin(), out.end(), [&](const base::Json& w) {
                    return w.is_string() && ascii_iequal(w.get_ref<const std::string&>(),
                                                         word.get_ref<const std::string&>());
                  });
    if (!listed) out.push_back(word);
  }
  return out;
}

base::Result<base::Json> parse_config_text(std::string_view text, std::string_view which) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail("{} config.json: {}", which, parsed.error().message);
  if (!parsed->is_object()) return base::fail("{} config.json: not a JSON object", which);
  return std::move(*parsed);
}

// The older key goes to the credential store only when that holds none; it never
// reaches the current file.
void take_older_key(base::Json& older) {
  const base::Json* token = base::json_member(older, "account_token");
  std::string key = token && token->is_string() ? token->get<std::string>() : "";
  older.erase("account_token");
  if (key.empty() || !config::load_vesk_key().empty()) return;
  if (!config::store_vesk_key(key)) {
    base::log_line("import: the credential store would not keep the older Vesk key; it was not imported");
  }
}

base::Result<void> copy_database(const fs::path& older, const fs::path& tmp) {
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (!fs::create_directory(tmp, ec) && ec) return base::fail("mkdir tmp: {}", ec.message());
  for (std::string_view name : kDatabaseFiles) {
    fs::path from = older / name;
    if (!fs::exists(from, ec)) continue;
    if (!fs::copy_file(from, tmp / name, fs::copy_options::overwrite_existing, ec)) {
      return base::fail("{}: {}", name, ec.message());
    }
  }
  return {};
}

base::Result<void> add_rows(history::Database& from, history::Database& into) {
  auto tx = TRY(history::Transaction::begin(into));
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
    TRY(insert.reset());
  }
  return tx.commit();
}

base::Result<void> import_history(const fs::path& older, const fs::path& current) {
  fs::path tmp = current / kTmpFolder;
  TRY(copy_database(older, tmp));
  {
    auto from = TRY(history::Database::open(tmp / kDatabaseFiles[0]));
    auto into = TRY(history::open_history(current));
    TRY(add_rows(from, into));
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return {};
}

}  // namespace

std::string import_counts_text(const ImportCounts& c) {
  return fmt::format("words {}, replacements {}, snippets {}, history rows {}", c.words, c.replacements, c.snippets,
                     c.history_rows);
}

ImportCounts import_counts(const fs::path& folder) {
  base::Json obj = base::Json::object();
  if (auto text = base::read_file(folder / kConfigFile)) {
    if (auto parsed = base::parse_json(*text); parsed && parsed->is_object()) obj = std::move(*parsed);
  }
  return {entry_count(obj, "words"), entry_count(obj, "replacements"), entry_count(obj, "snippets"),
          history_row_count(folder)};
}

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
  auto older_text = TRY(base::read_file(older / kConfigFile));
  base::Json older_json = TRY(parse_config_text(older_text, "old"));

  std::error_code ec;
  fs::create_directories(current, ec);
  (void)config::read_config_file(current);
  ImportCounts before = import_counts(current);

  auto current_text = TRY(base::read_file(current / kConfigFile));
  base::Json merged = TRY(parse_config_text(current_text, "new"));
  older_json.erase("user_name");
  older_json.erase("config_version");
  take_older_key(older_json);
  merge_settings(merged, older_json);
  if (auto written = base::atomic_write(current / kConfigFile, base::write_pretty_json(merged), 0600); !written) {
    return base::fail("write tmp: {}", written.error());
  }

  if (fs::exists(older / kDatabaseFiles[0], ec)) TRY(import_history(older, current));
  return ImportResult{before, import_counts(current)};
}

fs::path older_data_dir() { return base::xdg_base_dir("XDG_DATA_HOME", ".local/share") / "Vesk"; }

void first_run_migration() {
  if (std::getenv("VESK_DATA_DIR")) return;
  std::error_code ec;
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
