// The hub demo's data: a week of dictations with one failed row and a month of
// long ones behind it, and a small vocabulary of an invented firm.

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "history/history.h"
#include "hub/hub.h"

namespace hub {

namespace {

// Local midnight `days` ago plus the hours and minutes, as unix seconds.
std::string demo_time(int days, int hours, int minutes) {
  // The result is an SQL expression, not a time: SQLite works it out when the row is inserted. For
  // (1, 17, 27) it gives yesterday at 17:27 local time, turned back to UTC. A row for today can
  // lie in the future if the demo starts early in the morning.
  return fmt::format(
      "cast(strftime('%s', datetime('now','localtime','start of day','-{} days','+{} hours','+{} minutes'), 'utc') "
      "as real)",
      days, hours, minutes);
}

// Days count back from today; hours and minutes are local time.
struct DemoRow {
  int days, hours, minutes;
  std::string_view app;
  std::string_view text;
};

// Inserted from top to bottom, newest first, so the order of insertion runs against time.
constexpr DemoRow kDemoRows[] = {
    {0, 10, 42, "outlook", "Can you send the PageTally report to the team by Thursday? Thanks."},
    {0, 10, 15, "slack", "Let's move the PT12 build to next week and focus on the Reefline preview first."},
    {0, 9, 58, "chrome", "Okay, what do we do now?"},
    {0, 9, 31, "slack", "Please check the backup schedule and tell me which jobs failed last night."},
    {1, 21, 24, "slack", "Can you group them by project and show me what makes sense and what does not?"},
    {1, 17, 27, "outlook", "Best regards,\nTobin"},
    {1, 16, 44, "notepad", "It looks empty to me."},
};

// The space at the end keeps the copies apart when they are joined; the last one is trimmed off.
constexpr std::string_view kLongPiece =
    "the quick brown fox jumps over the lazy dog and then writes a short note about the weekly plan ";

// Runs a statement once, binding texts[0] to ?1, texts[1] to ?2 and so on, as SQLite numbers
// parameters from 1. An empty span binds nothing.
base::Result<void> run(history::Database& db, const std::string& sql, std::span<const std::string> texts) {
  auto stmt = TRY(db.prepare(sql));
  for (std::size_t i = 0; i < texts.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), std::string_view(texts[i])));
  TRY(stmt.step());
  return {};
}

base::Json ordered(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  base::Json out = base::Json::object();
  // A key listed twice would keep its last value.
  for (const auto& [k, v] : entries) out[std::string(k)] = std::string(v);
  return out;
}

}  // namespace

base::Result<void> seed_demo_history(history::Database& db) {
  auto count = TRY(db.prepare("select count(*) from history"));
  // A history with any row is left alone, so repeated starts add no duplicates. This also means
  // that a seed which broke off halfway is not completed later.
  if (TRY(count.step()) && count.int64(0).value_or(0) > 0) return {};
  // Each statement on its own, no transaction: rows before a failure stay.
  for (const auto& row : kDemoRows) {
    // The raw transcript is made from the final text by lowering its case.
    std::string texts[] = {std::string(row.app), base::to_lower(row.text), std::string(row.text)};
    TRY(run(db,
            fmt::format("insert into history (ts, app, seconds, raw, text) values ({}, ?1, 6.0, ?2, ?3)",
                        demo_time(row.days, row.hours, row.minutes)),
            texts));
  }
  // The failed row: no raw or final text, just the name of a recording. At 10:51 it is the latest
  // of today's rows.
  TRY(run(db,
          fmt::format("insert into history (ts, app, seconds, raw, text, audio) values ({}, 'olk', 6.0, '', '', "
                      "'demo.wav')",
                      demo_time(0, 10, 51)),
          {}));
  std::string long_text;
  // 24 copies of 19 words make 456 words; over 190 seconds that is 144 words a minute.
  for (int i = 0; i < 24; ++i) long_text += kLongPiece;
  std::string texts[] = {base::trim(long_text)};
  // Day 29 still falls inside the statistics' 30-day window.
  for (int day = 2; day <= 29; ++day) {
    // The gap ends the run of days with dictations: days 0 to 4 have rows, which makes a streak of
    // five. The loop adds 27 rows in total.
    if (day == 5) continue;
    TRY(run(db,
            fmt::format("insert into history (ts, app, seconds, raw, text) values ({}, 'word', 190.0, ?1, ?1)",
                        demo_time(day, 11, 5)),
            texts));
  }
  return {};
}

// Changes the given settings alone; saving them is left to the caller. Existing words,
// replacements and snippets are replaced, not merged.
void apply_demo_vocabulary(config::Config& settings, bool empty) {
  if (empty) {
    settings.words.clear();
    settings.replacements = base::Json::object();
    settings.snippets = base::Json::object();
    return;
  }
  settings.words = {"PageTally", "PT12", "Larkfield", "Tobin Marsh"};
  settings.replacements = ordered({{"page tally", "PageTally"}, {"lark field", "Larkfield"}});
  settings.snippets = ordered({
      {"my sign off", "Best regards, Tobin"},
      {"company details", "LARKFIELD (Company No. 08813472) · Brackenford · sales@larkfield.example"},
      {"tidy prompt",
       "Organise these thoughts into a clear, polished version without adding, removing or changing meaning."},
      {"office hours",
       "Thanks for your message. Our office is open Monday to Friday, 9:00 to 17:30 local time.\n"
       "I'll reply within one working day."},
  });
}

void prepare_hub_demo(bool empty) {
  auto db = hub_open_history();
  if (!db) {
    base::log_line(fmt::format("hub demo: no history ({})", db.error()));
    return;
  }
  if (!empty) {
    if (auto seeded = seed_demo_history(*db); !seeded) base::log_line(fmt::format("hub demo: seed failed: {}", seeded.error()));
    history::note_history_write();
  }
  // The vocabulary is written again on every run, also over rows seeded before.
  auto saved = config::update_config([empty](config::Config& c) { apply_demo_vocabulary(c, empty); });
  if (!saved) base::log_line(fmt::format("hub demo: settings not saved: {}", saved.error()));
}

}  // namespace hub
