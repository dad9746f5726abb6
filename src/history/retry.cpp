// Retrying a failed row: its kept recording is transcribed and cleaned up again.

#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "history/history.h"

namespace history {

namespace {

constexpr std::string_view kAudioGone = "the saved audio for that row is gone";

struct RetryRow {
  std::string app;
  std::string audio;
};

// A failed prepare, bind or step gives nothing, just as an unknown id does, so the caller reports
// all of them as a missing recording. The statement is finalized on return, so no read stays open
// while the caller transcribes.
std::optional<RetryRow> read_retry_row(Database& db, std::int64_t id) {
  auto stmt = db.prepare("select coalesce(app,''), coalesce(audio,'') from history where id=?1");
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return RetryRow{stmt->text(0).value_or(""), stmt->text(1).value_or("")};
}

}  // namespace

base::Result<std::string> retry_history_row(std::int64_t id, const RetryStep& step) {
  config::Config settings = config::load_config();
  auto db = TRY(open_history(base::data_dir()));
  auto row = read_retry_row(db, id);
  if (!row || row->audio.empty()) return base::fail(std::string(kAudioGone));
  auto recording = resolve_recording(row->audio);
  std::error_code ec;
  // With the error_code overload a filesystem error does not throw; it counts as no regular file
  // and gets the same answer.
  if (!recording || !std::filesystem::is_regular_file(*recording, ec)) return base::fail(std::string(kAudioGone));

  std::string wav = TRY(base::read_file(*recording));
  // A failed step and an empty result both return before the update, so the row keeps its old
  // texts.
  auto tidy = TRY(step(settings, wav, row->app));
  if (!tidy) return base::fail("nothing was heard in that recording");

  // The audio column is left as it is, so the row can be retried again.
  auto update = TRY(db.prepare("update history set raw=?2, text=?3 where id=?1"));
  TRY(update.bind(1, id));
  TRY(update.bind(2, std::string_view(tidy->raw)));
  TRY(update.bind(3, std::string_view(tidy->text)));
  TRY(update.step());
  base::log_line(fmt::format("retry row {}: {} chars", id, base::scalar_count(tidy->text)));
  return tidy->text;
}

}  // namespace history
