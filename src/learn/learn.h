#pragma once
// Auto-learn: after a paste, the words the person retyped one for one become
// candidates; the relay picks the real vocabulary, which joins "words" and
// waits in PendingLearnedWords for the hub's notice.

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "runtime/messages.h"

namespace learn {

inline constexpr std::size_t kMaxCandidates = 4;
inline constexpr std::size_t kAnchorChars = 20;
// Each word list is cut to this many words before the table is built, so a
// long text cannot ask for an unbounded table (a field read holds far fewer).
inline constexpr std::size_t kMaxLearnWords = 2000;
inline constexpr auto kWatchDeadline = std::chrono::seconds(20);
inline constexpr auto kIdleWait = std::chrono::seconds(3600);
// A key press shows the person is editing, but the tap sees it before the
// application does: the field is read once typing has paused this long.
inline constexpr auto kTypingSettle = std::chrono::milliseconds(1500);

inline constexpr std::array<std::string_view, 78> stop_words = {
    "a",     "an",    "the",   "and",  "or",    "but",   "if",     "so",    "of",    "to",    "in",
    "on",    "at",    "by",    "for",  "with",  "from",  "as",     "is",    "are",   "was",   "were",
    "be",    "been",  "am",    "do",   "does",  "did",   "have",   "has",   "had",   "it",    "its",
    "this",  "that",  "these", "those", "i",    "me",    "my",     "we",    "our",   "you",   "your",
    "he",    "she",   "him",   "her",  "his",   "they",  "them",   "their", "not",   "no",    "yes",
    "can",   "will",  "would", "could", "should", "just", "then",  "than",  "too",   "very",  "also",
    "up",    "out",   "about", "into", "over",  "there", "here",   "what",  "when",  "who",   "how",
    "why"};

// Words of a text: split at White_Space, ends trimmed, empty pieces dropped.
std::vector<std::string> split_learn_words(std::string_view text);
// Strips characters that are neither Alphabetic nor numeric from both ends.
std::string trim_word_ends(std::string_view word);
bool words_equal_ci(std::string_view a, std::string_view b);
std::string first_20_chars(std::string_view text);
std::string last_20_chars(std::string_view text);
// The lower-cased word equals a lower-cased entry of either list.
bool contains_ci(std::string_view word, const std::vector<std::string>& first,
                 const std::vector<std::string>& second);
// The value of a replacement entry when it is a JSON string.
std::optional<std::string> replacement_target(const base::Json& value);
bool is_stop_word(std::string_view lower);

// Deleted and inserted words between two matches of the walk.
struct EditRun {
  int deleted = 0;
  int inserted = 0;
  std::string last_inserted;
};

// Appends the run's inserted word to `found` when it is a fit candidate; true then.
// `targets` are the string values of "replacements".
bool consider_candidate(const EditRun& run, const std::vector<std::string>& words,
                        const std::vector<std::string>& targets, std::vector<std::string>& found);

// At most four candidates, those starting with an upper-case character first.
std::vector<std::string> learn_candidates(std::string_view pasted, std::string_view edited,
                                          const std::vector<std::string>& words, const base::Json& replacements);

// The field's texts before and after the insertion point at Start.
using FieldAround = std::pair<std::string, std::string>;

// The part of the field that holds the edited paste; none when it cannot be
// found or equals the pasted text (nothing to learn).
std::optional<std::string> edited_region(std::string_view field, std::string_view pasted,
                                         const std::optional<FieldAround>& around);

// The words learned since the hub last asked, behind their own lock.
// A new list replaces one not taken yet; the take leaves the slot empty.
void set_pending_learned_words(std::vector<std::string> words);
std::optional<std::vector<std::string>> take_pending_learned_words();

// "learn_undo": removes every entry of "words" equal to one of these exactly.
// A failed save is not reported.
void learn_undo(const std::vector<std::string>& words);

// One paste being watched.
struct PendingLearn {
  runtime::PasteReport event;
  base::MonoTime deadline{};
  std::optional<base::MonoTime> settle;  // after the person's last key press there
};

// Arm: watch a new paste; Settle: the person types there, decide once they pause.
enum class LearnAction { Arm, Settle, Decide, Drop, Wait };

// What the loop does after one message or the end of one wait.
struct LearnStep {
  LearnAction action = LearnAction::Wait;
  std::optional<PendingLearn> pending;         // the pending event afterwards
  std::optional<runtime::PasteReport> decide;  // the event to process (Decide)
  std::optional<bool> watch;                   // the new learn_watch, when it changes
  base::MonoTime wait_until{};                 // the next wait's end
};

// The pure step of the loop: `message` is none at the end of a wait;
// `frontmost_pid` is read by the caller only when an event is pending and the
// message is not a new paste (see needs_frontmost).
LearnStep learn_step(std::optional<PendingLearn> pending, std::optional<runtime::LearnEvent> message,
                     base::MonoTime now, std::int64_t frontmost_pid);
bool needs_frontmost(const std::optional<PendingLearn>& pending, const std::optional<runtime::LearnEvent>& message);

// Reads the field, compares it with the paste, asks the relay, adds the words.
void process_learn_event(const runtime::PasteReport& event);

// The thread body: returns when every sender is gone or stop is asked;
// clears learn_watch on the way out.
void auto_learn_loop(base::Receiver<runtime::LearnEvent> rx, std::stop_token stop,
                     base::Clock& clock = base::system_clock());

}  // namespace learn
