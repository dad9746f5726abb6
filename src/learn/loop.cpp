// The auto-learn thread: the watch over one paste, the processing of an
// edited field, the learned words for the hub and their undo.

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "focus/focus.h"
#include "learn/learn.h"
#include "runtime/jobs.h"

namespace learn {

namespace {

struct PendingWords {
  std::mutex mutex;
  std::optional<std::vector<std::string>> words;
};

PendingWords& pending_words() {
  static PendingWords slot;
  return slot;
}

bool learning_on(const config::Config& cfg) {
  return cfg.auto_learn && cfg.context && config::cleanup_level(cfg) != config::CleanupLevel::None;
}

void nothing_to_learn() { base::log_line("auto-learn: nothing to learn"); }

// Appends the accepted words not yet in "words" (ignoring case) and saves;
// the words added, none when the save failed or nothing was new.
std::vector<std::string> add_words(const std::vector<std::string>& accepted) {
  std::vector<std::string> added;
  auto saved = config::update_config_checked([&](config::Config& cfg) -> base::Result<void> {
    added.clear();
    for (const auto& word : accepted) {
      std::string lower = base::to_lower(word);
      bool known = std::ranges::any_of(cfg.words, [&](const std::string& w) { return base::to_lower(w) == lower; });
      if (known) continue;
      cfg.words.push_back(word);
      added.push_back(word);
    }
    if (added.empty()) return base::fail("nothing new");
    return {};
  });
  if (!saved) return {};
  return added;
}

}  // namespace

void set_pending_learned_words(std::vector<std::string> words) {
  auto& slot = pending_words();
  std::lock_guard lock(slot.mutex);
  slot.words = std::move(words);
}

std::optional<std::vector<std::string>> take_pending_learned_words() {
  auto& slot = pending_words();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.words, std::nullopt);
}

void learn_undo(const std::vector<std::string>& words) {
  auto saved = config::update_config([&](config::Config& cfg) {
    std::erase_if(cfg.words, [&](const std::string& w) { return std::ranges::find(words, w) != words.end(); });
  });
  (void)saved;  // the page is answered null either way
}

bool needs_frontmost(const std::optional<PendingLearn>& pending, const std::optional<runtime::LearnEvent>& message) {
  return pending && !(message && std::holds_alternative<runtime::PasteReport>(*message));
}

LearnStep learn_step(std::optional<PendingLearn> pending, std::optional<runtime::LearnEvent> message,
                     base::MonoTime now, std::int64_t frontmost_pid) {
  LearnStep step;
  if (message) {
    if (auto* report = std::get_if<runtime::PasteReport>(&*message)) {
      step.action = LearnAction::Arm;
      step.pending = PendingLearn{std::move(*report), now + kWatchDeadline, std::nullopt};
      step.watch = true;
      step.wait_until = step.pending->deadline;
      return step;
    }
  }
  if (!pending) {
    step.wait_until = now + kIdleWait;
    return step;
  }
  bool typing = message.has_value();
  bool past_deadline = now >= pending->deadline;
  bool settled = pending->settle && now >= *pending->settle;
  bool same_app = frontmost_pid == pending->event.pid;
  if (same_app && !typing && (past_deadline || settled)) {
    step.action = LearnAction::Decide;
    step.decide = std::move(pending->event);
    step.watch = false;
    step.wait_until = now + kIdleWait;
    return step;
  }
  if (!same_app && past_deadline) {
    step.action = LearnAction::Drop;
    step.watch = false;
    step.wait_until = now + kIdleWait;
    return step;
  }
  if (typing && same_app) {
    step.action = LearnAction::Settle;
    pending->settle = std::min(now + kTypingSettle, pending->deadline);
  } else if (settled) {
    pending->settle.reset();  // typed, then left: the deadline decides
  }
  step.pending = std::move(pending);
  step.wait_until = step.pending->settle.value_or(step.pending->deadline);
  return step;
}

void process_learn_event(const runtime::PasteReport& event) {
  config::Config cfg = config::load_config();
  if (!learning_on(cfg)) return;
  auto front = desktop::frontmost_app();
  if (focus::is_private_context(front.name, front.title)) return;
  auto field = focus::read_focused_field(desktop::frontmost_pid());
  if (!field || field->password) return;
  std::string text = field->before + field->selected + field->after;

  std::optional<FieldAround> around;
  if (event.before && event.after) around = FieldAround{*event.before, *event.after};
  auto region = edited_region(text, event.pasted, around);
  if (!region) return nothing_to_learn();
  auto candidates = learn_candidates(event.pasted, *region, cfg.words, cfg.replacements);
  if (candidates.empty()) return nothing_to_learn();

  auto accepted = cloud::relay_learn(cfg, candidates, event.pasted, *region);
  if (!accepted) {
    base::log_line(fmt::format("auto-learn: {}", accepted.error()));
    return;
  }
  if (accepted->empty()) return nothing_to_learn();

  std::vector<std::string> added = add_words(*accepted);
  base::log_line(fmt::format("auto-learn: {} word(s) added", added.size()));
  if (!added.empty()) set_pending_learned_words(std::move(added));
}

void auto_learn_loop(base::Receiver<runtime::LearnEvent> rx, std::stop_token stop, base::Clock& clock) {
  auto& watch = runtime::learn_watch();
  std::optional<PendingLearn> pending;
  base::MonoTime wait_until = clock.now() + kIdleWait;
  while (!stop.stop_requested()) {
    auto got = clock.recv_until(rx, wait_until, stop);
    if (got.status == base::RecvStatus::Closed || stop.stop_requested()) break;
    base::MonoTime now = clock.now();
    std::int64_t front = needs_frontmost(pending, got.value) ? desktop::frontmost_pid() : 0;
    LearnStep step = learn_step(std::move(pending), std::move(got.value), now, front);
    if (step.watch) watch.store(*step.watch);
    pending = std::move(step.pending);
    wait_until = step.wait_until;
    if (step.decide) {
      try {
        process_learn_event(*step.decide);
      } catch (const std::exception& e) {
        base::log_line(fmt::format("auto-learn: {}", e.what()));
      }
    }
  }
  watch.store(false);
}

}  // namespace learn
