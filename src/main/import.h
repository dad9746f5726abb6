#pragma once
// Carrying an older installation's settings and history into the data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace orvel {

struct ImportCounts {
  std::uint64_t words = 0;
  std::uint64_t replacements = 0;
  std::uint64_t snippets = 0;
  std::int64_t history_rows = 0;
  bool operator==(const ImportCounts&) const = default;
};

// "words 1, replacements 2, snippets 3, history rows 4"
std::string import_counts_text(const ImportCounts& counts);

// The sizes of a folder's "config.json" lists and "history.sqlite" rows; never fails
// (the history database is created when missing, as every opener does).
ImportCounts import_counts(const std::filesystem::path& folder);

// Merges an older value into the current one: the older value wins, objects
// merge member by member, and "words" lists are joined (older first, a current
// word that differs only in ASCII case is not added again).
void merge_settings(base::Json& current, const base::Json& older, std::string_view name = "");

using ImportResult = std::pair<ImportCounts, ImportCounts>;  // before, after

// Merges the older "config.json" into the current one and adds the older history
// rows that the current database lacks, all or none. The older folder is only read.
// An older "account_token" goes into the credential store when that holds no key
// yet, and never into the current file.
[[nodiscard]] base::Result<ImportResult> import_old_data(const std::filesystem::path& older,
                                                         const std::filesystem::path& current);

// The data folder of the older installation: "Vesk" beside the current data
// folder's default place ($XDG_DATA_HOME/Vesk, else ~/.local/share/Vesk).
std::filesystem::path older_data_dir();

// Removes "import-tmp" left in the data folder by an import that was killed, once
// no import runs (the settings lock is free).
void remove_import_leftovers(const std::filesystem::path& current);

// At start-up, before anything writes "config.json": imports from the older
// folder when "VESK_DATA_DIR" is not set, the data folder has no "config.json"
// and the older folder has one. Logs its outcome.
void first_run_migration();

}  // namespace orvel
