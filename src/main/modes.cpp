// The command-line test modes: each runs one piece of the pipeline without
// windows and prints its result.
#include "main/modes.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "account/sign_in.h"
#include "audio/audio.h"
#include "base/file.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud.h"
#include "cloud/sign_in.h"
#include "config/config.h"
#include "finish/finish.h"
#include "focus/focus.h"
#include "history/history.h"
#include "learn/learn.h"
#include "main/import.h"
#include "polish/polish.h"
#include "stream/stream.h"
#include "tidy/tidy.h"

namespace orvel {

namespace {

using Steady = std::chrono::steady_clock;
// The app name tidy_mode falls back to without "--app", and the fixed one for both routes of
// "--try".
constexpr std::string_view kTestApp = "outlook";

// Every text a line shows comes from outside or holds some (relay answers, files, transcripts,
// paths): it is printed as the log has it, secrets masked, control characters replaced, cut.
template <typename T>
auto shown(T&& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return base::log_message(std::string_view(value));
  } else {
    return std::forward<T>(value);
  }
}

template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  auto cleaned = std::make_tuple(shown(std::forward<Args>(args))...);
  std::apply([&](const auto&... a) { fmt::print(stdout, fmt::runtime(fmt::string_view(f)), a...); }, cleaned);
  std::fflush(stdout);
}

std::uint64_t ms_since(Steady::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count());
}

float seconds_since(Steady::time_point t0) { return std::chrono::duration<float>(Steady::now() - t0).count(); }

// A missing time prints as "-", so try_stream's output keeps the same lines whether or not a value
// was measured.
std::string optional_ms(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

// A sign and digits in the given base, nothing else; none when out of range.
std::optional<std::int64_t> parse_signed(std::string_view text, int base) {
  // std::from_chars takes a leading minus but no plus. The sign is therefore stripped here, and
  // only a minus is put back before parsing. Parsing with the minus in place also lets the lowest
  // 64-bit value through, whose positive form would not fit.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses a lone sign and a second sign. Without the second check "+-5" would lose its plus and
  // parse as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character it cannot use and still reports success, so "12a"
  // would give 12. Comparing the end pointer makes the whole text count; an out-of-range number
  // arrives as an error code instead.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void import_old_mode(std::span<const std::string> args) {
  // A third argument names the folder to import from; without one older_data_dir() decides. The
  // target is the current data folder in both cases.
  std::filesystem::path older = args.size() >= 3 ? std::filesystem::path(args[2]) : older_data_dir();
  std::filesystem::path data = base::data_dir();
  auto imported = import_old_data(older, data);
  if (!imported) {
    base::log_line(fmt::format("import-old failed: {}", imported.error()));
    out("error: {}\n", imported.error());
    return;
  }
  // The import answers a pair of counts, first before and then after, so both can be printed side
  // by side.
  std::string before = import_counts_text(imported->first);
  std::string after = import_counts_text(imported->second);
  base::log_line(fmt::format("migrated from {}", older.string()));
  base::log_line(fmt::format("import-old before: {}; after: {}", before, after));
  out("migrated from {}\ninto {}\nbefore: {}\nafter:  {}\n", older.string(), data.string(), before, after);
}

// Prints its one line, then holds the calling thread for 25 seconds, so the process stays alive
// that long before run_test_mode returns.
void test_edit_mode() {
  out("0\n");
  std::this_thread::sleep_for(std::chrono::seconds(25));
}

// Checks the encoding here, so tidy_mode can count scalars and build its request from valid UTF-8.
// A read failure is passed up by TRY; an encoding failure names the path.
base::Result<std::string> read_text_file(const std::string& path) {
  auto text = TRY(base::read_file(path));
  if (!base::is_valid_utf8(text)) return base::fail("{}: stream did not contain valid UTF-8", path);
  return text;
}

void tidy_mode(std::span<const std::string> args) {
  std::string style = option_value(args, "--style").value_or("casual");
  std::string app = option_value(args, "--app").value_or(std::string(kTestApp));
  config::Config settings = config::load_config();
  auto text = read_text_file(args[2]);
  if (!text) {
    out("error: {}\n", text.error());
    return;
  }
  // The trimmed text is both what is sent and what chars_in counts, so blank lines at the end of
  // the file do not change the figure.
  std::string said = base::trim(*text);
  base::Json body = tidy::tidy_request(said, style, app, "", settings, std::nullopt);
  // The clock starts after the file is read and the request is built, so tidy_ms covers the relay
  // call alone.
  auto t0 = Steady::now();
  auto answer = cloud::relay_llm(settings, "tidy", std::move(body), 3);
  std::uint64_t tidy_ms = ms_since(t0);
  if (!answer) {
    out("error: {}\n", answer.error());
    return;
  }
  // The pointer refers into *answer, which has to stay alive until the text is copied out below.
  // An answer without "text", or with a "text" that is not a string, ends in the same error line.
  const base::Json* reply = base::json_member(*answer, "text");
  if (!reply || !reply->is_string()) {
    out("error: {}\n", "no text in the answer");
    return;
  }
  std::string result = base::trim(reply->get<std::string>());
  out("tidy_ms: {}\nchars_in: {}\nchars_out: {}\ntext: {}\n", tidy_ms, base::scalar_count(said),
      base::scalar_count(result), result);
}

// The id is parsed before the history is touched, so a mistyped number changes no row. The history
// code is handed tidy::retry_transcript as the step to run for the row.
void retry_mode(const std::string& arg) {
  auto id = parse_row_id(arg);
  if (!id) {
    out("error: {}\n", "row id must be a number");
    return;
  }
  auto text = history::retry_history_row(*id, tidy::retry_transcript);
  if (!text) {
    out("error: {}\n", text.error());
    return;
  }
  out("text: {}\n", *text);
}

void context_mode(const std::string& arg) {
  auto pid = parse_process_id(arg);
  if (!pid) {
    out("error: hwnd must be a number\n");
    return;
  }
  auto field = focus::read_focused_field(*pid);
  if (!field) {
    out("none (password field, not a text box, or unreadable) password=maybe\n");
    return;
  }
  // Prints only the lengths of the three parts, so what stands in the field does not reach the
  // output.
  out("before={} selected={} after={} password=false\n", base::scalar_count(field->before),
      base::scalar_count(field->selected), base::scalar_count(field->after));
}

// The upload path of "--try": the whole recording to "/transcribe", then the clean-up.
base::Result<std::optional<tidy::TidyResult>> try_upload(std::span<const std::int16_t> samples,
                                                         const config::Config& settings) {
  // bytes is a view into wav, not a copy, so wav must stay alive until the transcribe call
  // returns. A failed upload leaves through TRY before any clean-up is asked for.
  auto wav = audio::wav_encode(samples, stream::kStreamRate);
  std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  std::string transcript = TRY(cloud::relay_transcribe(settings, bytes, settings.language, settings.words));
  return tidy::tidy_text(transcript, kTestApp, "", settings, std::nullopt);
}

void try_stream(const config::Config& settings, const std::vector<std::int16_t>& samples,
                const std::optional<focus::FieldContext>& context) {
  // Warms the token cache; the stream start reports a missing token itself.
  // Warms the token cache; the stream start reports a missing token itself.
  if (cloud::sign_in_mode(settings) != "account") (void)cloud::speech_token(settings);
  stream::StreamSession session = stream::stream_start(settings);
  for (std::size_t at = 0; at + stream::kChunkSamples <= samples.size(); at += stream::kChunkSamples) {
    (void)session.audio.send(stream::AudioChunk(samples.begin() + at, samples.begin() + at + stream::kChunkSamples));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto t0 = Steady::now();
  auto finished = finish::finish_dictation(settings, std::move(session), samples, kTestApp);
  if (!finished) {
    out("error: {}\n", finished.error());
    return;
  }
  std::uint64_t keyup_to_final_ms = ms_since(t0);
  stream::StreamResult result = finished->stream ? std::move(*finished->stream) : stream::stream_no_result();
  auto t1 = Steady::now();
  auto tidy = tidy::tidy_text(finished->transcript, kTestApp, "", settings, context);
  std::uint64_t tidy_ms = ms_since(t1);
  tidy::TidyResult cleaned = tidy.value_or(tidy::TidyResult{});
  out("via: {}\nraw:  {}\ntext: {}\n", finished->uploaded ? "fallback upload" : "stream", cleaned.raw, cleaned.text);
  out("lane: {}\n", stream::session_lane());
  out("session_ms: {}\nengine: {}\nconnect_ms: {}\nfirst_turn_ms: {}\nkeyup_to_final_ms: {}\ntidy_ms: {}\ntotal_ms: "
      "{}\n",
      optional_ms(result.session_ms), result.engine.value_or("-"), optional_ms(result.connect_ms),
      optional_ms(result.first_turn_ms), keyup_to_final_ms, tidy_ms, ms_since(t0));
}

void try_mode(std::span<const std::string> args) {
  bool streaming = has_arg(args, "--stream");
  bool keep = has_arg(args, "--keep");
  config::Config settings = config::load_config();
  settings.history = keep ? "forever" : "never";

  std::optional<focus::FieldContext> context;
  if (has_arg(args, "--with-context")) {
    context = focus::read_focused_field(0);
    if (context) {
      out("context: Some(({}, {}, {}))\n", base::scalar_count(context->before), base::scalar_count(context->selected),
          base::scalar_count(context->after));
    } else {
      out("context: None\n");
    }
  }

  auto bytes = base::read_file(args[2]);
  if (!bytes) {
    out("error: {}\n", bytes.error());
    return;
  }
  auto samples = audio::wav_decode_16k(std::string_view(*bytes));
  if (!samples) {
    out("error: {}\n", samples.error());
    return;
  }

  if (streaming) return try_stream(settings, *samples, context);
  if (keep) {
    auto finished = finish::finish_dictation(settings, std::nullopt, *samples, kTestApp);
    if (!finished) return out("error: {}\n", finished.error());
    return out("raw:  {}\n", finished->transcript);
  }
  auto t0 = Steady::now();
  auto uploaded = try_upload(*samples, settings);
  float seconds = seconds_since(t0);
  if (!uploaded) return out("error: {}\n", uploaded.error());
  tidy::TidyResult cleaned = uploaded->value_or(tidy::TidyResult{});
  out("raw:  {}\ntext: {}\nseconds: {:.1f}\n", cleaned.raw, cleaned.text, seconds);
}

}  // namespace

std::optional<std::int64_t> parse_row_id(std::string_view text) { return parse_signed(text, 10); }

// Decimal unless the text starts with a lower-case "0x": "0x1F" gives 31 and "31" gives 31, while
// "0X1F" gives none. The prefix has to go first because from_chars does not accept it, even in
// base 16; "0x" alone leaves an empty text and gives none.
std::optional<std::int64_t> parse_process_id(std::string_view text) {
  if (!text.starts_with("0x")) return parse_signed(text, 10);
  while (text.starts_with("0x")) text.remove_prefix(2);
  return parse_signed(text, 16);
}

namespace {

// ["alpha", "beta"], with " and \ escaped by a backslash.
std::string word_list_text(const std::vector<std::string>& words) {
  // This local hides the printing function of the same name, so the text is only built here and
  // the callers print it. An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : words[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Works in two steps: candidates are found locally, then the relay chooses among them. The first
// list is printed before the relay is asked, so it is still shown when that call fails, and no
// call is made when there are no candidates.
void learn_mode(const std::string& pasted, const std::string& edited) {
  config::Config cfg = config::load_config();
  auto candidates = learn::learn_candidates(pasted, edited, cfg.words, cfg.replacements);
  out("candidates: {}\n", word_list_text(candidates));
  if (candidates.empty()) return;
  auto accepted = cloud::relay_learn(cfg, candidates, pasted, edited);
  if (!accepted) return out("error: {}\n", accepted.error());
  out("relay accepted: {}\n", word_list_text(*accepted));
}

// The rewrite of the selection on the command line, as the polish box would ask it.
void polish_rewrite_mode(std::span<const std::string> args) {
  const std::string text = option_value(args, "--polish-demo").value_or("");
  const std::string instruction = option_value(args, "--instruction").value_or("");
  // Started before the configuration is loaded, so the printed seconds include that load as well
  // as the rewrite.
  auto t0 = Steady::now();
  config::Config settings = config::load_config();
  auto rewrite = polish::polish_text(settings, text, instruction, "outlook", "");
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  if (!rewrite) {
    out("error: {}\n", rewrite.error());
    return;
  }
  out("selected:    {}\ninstruction: {}\npolished:    {}\nseconds: {:.1f}\n", text, instruction, *rewrite, seconds);
}

}  // namespace

// Indexes args without checking, so the mode must come from choose_mode over the same arguments.
// Its tables guarantee args[2] for sign-in, tidy, try, retry and context, and args[3] for learn.
void run_test_mode(Mode mode, std::span<const std::string> args) {
  switch (mode) {
    case Mode::ImportOld: return import_old_mode(args);
    case Mode::TestEdit: return test_edit_mode();
    case Mode::Tidy: return tidy_mode(args);
    case Mode::Try: return try_mode(args);
    case Mode::Learn: return learn_mode(args[2], args[3]);
    case Mode::Retry: return retry_mode(args[2]);
    case Mode::Context: return context_mode(args[2]);
    case Mode::SignIn: {
      // Hands over everything after the mode word. The answer is written as it stands, with no
      // newline added.
      std::fputs(account::cli_sign_in(std::vector<std::string>(args.begin() + 2, args.end())).c_str(), stdout);
      return;
    }
    case Mode::SignOut: std::fputs(account::cli_sign_out().c_str(), stdout); return;
    case Mode::PolishRewrite: return polish_rewrite_mode(args);
    // The normal start, the demos, the manifest check and the hotkey action are not run here; they
    // return without printing.
    default: return;
  }
}

}  // namespace orvel
