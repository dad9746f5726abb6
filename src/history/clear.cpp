// Command "history_clear".

#include <system_error>

#include "base/log.h"
#include "history/history.h"

namespace history {

base::Result<base::Json> history_clear() {
  auto db = TRY(open_history(base::data_dir()));
  TRY(db.exec("delete from history"));
  note_history_write();
  std::int64_t removed = db.changes();
  // The rows are gone; a failed compaction must not keep the recordings on disk.
  if (auto vacuum = db.exec("vacuum"); !vacuum) base::log_line(fmt::format("history: vacuum failed ({})", vacuum.error()));
  std::error_code ec;
  std::filesystem::remove_all(audio_dir(), ec);
  if (ec) base::log_line(fmt::format("history: could not remove the audio folder ({})", ec.message()));
  base::log_line(fmt::format("history cleared: {} rows", removed));
  return base::Json(nullptr);
}

}  // namespace history
