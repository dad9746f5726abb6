#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/once_slot.h"
#include "base/process.h"
#include "base/unicode.h"

using namespace std::chrono_literals;

namespace {

base::Result<int> half(int v) {
  if (v % 2) return base::fail("{} is odd", v);
  return v / 2;
}
// TRY yields the value or returns the error from this function. quarter(8) goes 8, 4, 2;
// quarter(6) gets 3 from the first step, and the second fails with "3 is odd".
base::Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "3 is odd");
}

// The counter records how many checks ran, which lets the test see that the second one was
// skipped.
base::Result<void> check_even(int v, int& checks) {
  ++checks;
  if (v % 2) return base::fail("{} is odd", v);
  return {};
}
base::Result<int> both_even(int a, int b, int& checks) {
  // With a void result TRY stands as a statement; it has no value to hand on, only an error to
  // return.
  TRY(check_even(a, checks));
  TRY(check_even(b, checks));
  return a + b;
}

TEST(Result, TryOnAVoidResultStopsAtItsErrorAndYieldsNothingElse) {
  int checks = 0;
  EXPECT_EQ(both_even(2, 4, checks).value(), 6);
  EXPECT_EQ(checks, 2);
  checks = 0;
  EXPECT_EQ(both_even(3, 4, checks).error(), "3 is odd");
  EXPECT_EQ(checks, 1);
}

TEST(Channel, ReceiverSeesClosedOnlyAfterEverySenderIsGoneAndQueueDrained) {
  auto [tx, rx] = base::channel<int>();
  {
    // The copy goes away at the end of this block while tx is still alive, so the channel must
    // stay open.
    auto tx2 = tx;
    EXPECT_TRUE(tx2.send(1));
  }
  EXPECT_TRUE(tx.send(2));
  // Assigning an empty sender drops the last real one. The two queued values must still arrive
  // before the end is reported.
  tx = base::Sender<int>();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  // A closed channel is reported as Closed, not as a Timeout, so a caller can tell the end from a
  // mere lack of data.
  EXPECT_EQ(rx.recv_for(1ms).status, base::RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = base::channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, DeadlineReceiveTimesOutThenDeliversFromAnotherThread) {
  auto [tx, rx] = base::channel<int>();
  EXPECT_EQ(rx.recv_for(5ms).status, base::RecvStatus::Timeout);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The thread owns its own copy of the sender. The 5 s below are only an upper bound, as the
  // receive returns when the value arrives.
  std::jthread t([tx = tx] { tx.send(7); });
  auto got = rx.recv_for(5s);
  ASSERT_EQ(got.status, base::RecvStatus::Value);
  EXPECT_EQ(*got.value, 7);
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = base::channel<int>();
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([tx = tx] {
        for (int i = 0; i < 1000; ++i) tx.send(1);
      });
    // The test's own sender must go too, or the last recv() would wait for good. At the end of the
    // block the jthreads join, so all 4000 values are queued before anyone reads.
    tx = base::Sender<int>();
  }
  int sum = 0;
  while (auto v = rx.recv()) sum += *v;
  EXPECT_EQ(sum, 4000);
}

TEST(OnceSlot, FirstFillWinsAndReadersSeeEmptyBefore) {
  base::OnceSlot<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set("first"));
  EXPECT_FALSE(slot.set("second"));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), "first");
}

TEST(FakeClock, UnixTimeInWholeAndFractionalSecondsIsZeroBefore1970) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    milliseconds since_epoch;
    std::uint64_t whole;
    double with_fraction;
  };
  // A quarter and a half have exact binary forms, so the doubles can be compared with plain
  // equality. The whole seconds are unsigned, so a time before 1970 has to be held at 0 instead of
  // wrapping.
  const Row rows[] = {
      {"a fraction", milliseconds(1'500), 1, 1.5},
      {"a recent time", milliseconds(1'700'000'000'250), 1'700'000'000, 1'700'000'000.25},
      {"before 1970", milliseconds(-1'500), 0, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::FakeClock clock;
    clock.set_unix(std::chrono::system_clock::time_point(row.since_epoch));
    EXPECT_EQ(clock.unix_seconds(), row.whole);
    EXPECT_EQ(clock.unix_seconds_with_fraction(), row.with_fraction);
  }
}

TEST(FakeClock, SleepWakesOnlyOnceTheWholeTimeHasPassed) {
  base::FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(9s);
  // A short real pause gives a sleeper that woke too early the chance to show it.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, StopWakesASleeper) {
  base::FakeClock clock;
  std::stop_source stop;
  std::atomic<bool> finished{false};
  bool slept_fully = true;
  std::jthread stopped([&] {
    // The fake hour does not pass, since nothing advances this clock; only the stop can end the
    // sleep, and the false result reports that it was cut short.
    slept_fully = clock.sleep_for(1h, stop.get_token());
    finished = true;
  });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  stopped.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(slept_fully);
}

TEST(FakeClock, ReceiveDeadlineFollowsTheFakeTime) {
  base::FakeClock clock(true);
  // tx stays alive for the whole test, so the wait has to end in a Timeout and not in Closed.
  auto [tx, rx] = base::channel<int>();
  auto start = clock.now();
  std::jthread mover([&] {
    std::this_thread::sleep_for(3ms);
    clock.advance(30s);
  });
  auto r = clock.recv_until(rx, start + 20s);
  EXPECT_EQ(r.status, base::RecvStatus::Timeout);
  EXPECT_GE(clock.now() - start, 20s);
}

TEST(Json, StrictReadsTellIntegersFromFloats) {
  // 7.0 is not accepted as an integer although 7 is accepted as a number. The value of d is 2^64 -
  // 1, too large for a signed 64-bit integer but exact as an unsigned one.
  auto v = base::parse_json(R"({"a":7,"b":7.0,"c":-1,"d":18446744073709551615,"e":"x"})").value();
  EXPECT_EQ(base::json_int(v["a"]), 7);
  EXPECT_EQ(base::json_int(v["b"]), std::nullopt);
  EXPECT_EQ(base::json_number(v["a"]), 7.0);
  EXPECT_EQ(base::json_uint(v["c"]), std::nullopt);
  EXPECT_EQ(base::json_int(v["d"]), std::nullopt);
  EXPECT_EQ(base::json_uint(v["d"]), UINT64_MAX);
  EXPECT_EQ(base::json_string(v["a"]), std::nullopt);
  EXPECT_EQ(base::json_member(v, "zz"), nullptr);
}

TEST(Json, ParseErrorNamesLineAndColumnButNoText) {
  auto r = base::parse_json("{\n  \"secret\": sk-live-123\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().message.find("sk-live"), std::string::npos);
}

TEST(Json, PrettyLayoutAndBadUtf8NeverThrow) {
  // Keys are written in the order they were added, not sorted. Empty containers stay on one line,
  // and 0.0 keeps its fraction so that it reads back as a float.
  base::Json v = base::Json::object();
  v["s"] = "é";
  v["a"] = base::Json::array();
  v["o"] = base::Json::object();
  v["f"] = 0.0;
  v["l"] = {1, 2};
  EXPECT_EQ(base::write_pretty_json(v),
            "{\n  \"s\": \"é\",\n  \"a\": [],\n  \"o\": {},\n  \"f\": 0.0,\n  \"l\": [\n    1,\n    2\n  ]\n}");
  // These bytes are not valid UTF-8, and writing them must still not throw.
  base::Json bad = std::string("\xff\xfe");
  EXPECT_NO_THROW(base::dump_compact(bad));
}

// The same steps on the indexed object and on nlohmann's own ordered object must
// write the same text, at sizes below and above the point where the index starts.
TEST(Json, ObjectsWriteInTheOrderNlohmannsOrderedObjectWritesAtEverySize) {
  for (int size : {0, 3, 15, 16, 17, 40, 1000}) {
    SCOPED_TRACE(size);
    base::Json ours = base::Json::object();
    nlohmann::ordered_json theirs = nlohmann::ordered_json::object();
    std::string text = "{";
    for (int i = 0; i < size; ++i) {
      const auto key = fmt::format("k{}", (i * 7919) % (size + 1));  // not in sorted order
      ours[key] = i;
      theirs[key] = i;
      text += fmt::format("\"{}\":{},", key, i);
    }
    text += "\"k1\":\"again\",\"last\":null}";  // a repeated key keeps its first place, takes the last value
    ASSERT_EQ(ours.dump(), theirs.dump());
    auto parsed = base::parse_json(text).value();
    EXPECT_EQ(parsed.dump(), nlohmann::ordered_json::parse(text).dump());

    for (int i = 0; i < size; i += 3) {
      const auto key = fmt::format("k{}", (i * 7919) % (size + 1));
      ours.erase(key);
      theirs.erase(key);
    }
    ours.erase("absent");
    EXPECT_EQ(ours.dump(), theirs.dump());
    const base::Json copy = ours;
    for (const auto& [key, value] : theirs.items()) {
      ASSERT_NE(base::json_member(copy, key), nullptr) << key;
      EXPECT_EQ(base::json_member(copy, key)->dump(), value.dump());
      EXPECT_TRUE(ours.contains(std::string_view(key)));
    }
    EXPECT_EQ(base::json_member(copy, "absent"), nullptr);
    ours["new"] = true;
    theirs["new"] = true;
    EXPECT_EQ(ours.dump(), theirs.dump());
    EXPECT_EQ(ours.count("new"), 1u);
  }
}

// The data files' one rule for links: the person's own links to the person's own
// regular file lead to it; a link or a file of another user, or something that is
// no regular file, is refused with its reason.
TEST(DataFilePath, follows_only_the_persons_links_to_the_persons_files) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file takes root";
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-links-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto own = dir / "own.json";
  const auto others = dir / "others.json";
  ASSERT_TRUE(base::atomic_write(own, "{}"));
  ASSERT_TRUE(base::atomic_write(others, "{}"));
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(own, dir / "to-own");
  std::filesystem::create_symlink("to-own", dir / "to-to-own");
  std::filesystem::create_symlink(others, dir / "to-others");
  std::filesystem::create_symlink("/dev/null", dir / "to-device");
  std::filesystem::create_symlink(dir / "free-name", dir / "to-free");
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  std::filesystem::create_symlink(own, dir / "theirs-to-own");
  ASSERT_EQ(::lchown((dir / "theirs-to-own").c_str(), 65534, 65534), 0);
  struct Row {
    const char* name;
    std::filesystem::path path;
    std::optional<std::filesystem::path> leads_to;  // nothing: refused
    const char* reason;
  };
  const Row rows[] = {
      {"a plain file", own, own, ""},
      {"nothing yet", dir / "new.json", dir / "new.json", ""},
      {"the person's link", dir / "to-own", own, ""},
      {"a chain of the person's links", dir / "to-to-own", dir / "own.json", ""},
      {"a link to a name still free", dir / "to-free", dir / "free-name", ""},
      {"a link to another user's file", dir / "to-others", std::nullopt, "a link to another user's file"},
      {"a link another user made", dir / "theirs-to-own", std::nullopt, "a link another user made"},
      {"a link to a device", dir / "to-device", std::nullopt, "not a regular file"},
      {"links in a circle", dir / "loop-a", std::nullopt, "links in a row"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = base::data_file_path(row.path);
    ASSERT_EQ(got.has_value(), row.leads_to.has_value()) << (got ? got->string() : got.error());
    if (got) {
      EXPECT_EQ(std::filesystem::weakly_canonical(*got), std::filesystem::weakly_canonical(*row.leads_to));
    } else {
      EXPECT_NE(got.error().find(row.reason), std::string::npos) << got.error();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(PrivateFiles, an_older_builds_open_files_are_made_private_and_nothing_else_changes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-tighten-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path outside = dir.string() + "-outside";
  ASSERT_TRUE(base::atomic_write(dir / "history.sqlite", "x", 0644));
  ASSERT_TRUE(base::atomic_write(dir / "config.json", "{}", 0600));
  ASSERT_TRUE(base::atomic_write(outside, "x", 0644));
  std::filesystem::create_symlink(outside, dir / "linked.json");
  std::filesystem::create_directory(dir / "audio");
  ::chmod((dir / "audio").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  ASSERT_TRUE(base::atomic_write(dir / ".bashrc", "x", 0644));  // not one of Orvel's names
  constexpr std::string_view names[] = {"history.sqlite", "config.json", "linked.json", "audio", "pipe", "missing"};
  EXPECT_EQ(base::tighten_files_in(dir, names), 1u);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "history.sqlite"), 0600u);
  EXPECT_EQ(mode(dir / "config.json"), 0600u);
  EXPECT_EQ(mode(outside), 0644u);  // a link's target is the person's own business
  EXPECT_EQ(mode(dir / "audio"), 0755u);
  EXPECT_EQ(mode(dir / "pipe"), 0644u);
  EXPECT_EQ(mode(dir / ".bashrc"), 0644u);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(outside);
}

TEST(Unicode, TrimStartStripsOnlyTheStart) {
  // The ideographic space U+3000 counts as white space too; the blanks inside and at the end
  // remain.
  EXPECT_EQ(base::trim_start(" \u3000 a b "), "a b ");
  EXPECT_EQ(base::trim_start("   "), "");
}

// Builds text with the given number of levels, alternating arrays and objects: nested(3) is
// [{"k":[1]}]. The closing loop runs backwards with the same parity test, so each bracket meets
// its partner.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(Json, NestingPastTheLimitIsRefusedBeforeAnyValueIsBuilt) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // The limit itself is allowed and one more is not. Brackets in a string do not count, even after
  // an escaped quote, and closing a bracket gives its level back, so a wide value passes.
  const Row rows[] = {
      {"at the limit", nested(base::kMaxJsonDepth), true},
      {"one past the limit", nested(base::kMaxJsonDepth + 1), false},
      {"50,000 levels", nested(50000), false},
      {"3 MB of open brackets", std::string(3 << 20, '['), false},
      {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"{\"]", true},
      {"wide but flat", "[[],{},[[]],[{}]]", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = base::parse_json(row.text);
    EXPECT_EQ(r.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_TRUE(r.error().message.starts_with(base::kTooDeep)) << r.error().message;
    }
  }
  // The error points at the first bracket past the limit, with columns counted from 1.
  auto deep = base::parse_json(std::string(200, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().line, 1u);
  EXPECT_EQ(deep.error().column, base::kMaxJsonDepth + 1);
}

TEST(Json, WritersStayBoundedForAValueBuiltTooDeep) {
  base::Json v = 1;
  // Wraps the value in one more array each round, which reaches a depth the parser would refuse.
  for (int i = 0; i < 30000; ++i) v = base::Json::array({std::move(v)});
  EXPECT_TRUE(base::json_too_deep(v));
  // The writers answer "null" for such a value instead of descending 30000 levels. A value exactly
  // at the limit still survives writing and parsing.
  EXPECT_EQ(base::write_pretty_json(v), "null");
  EXPECT_EQ(base::dump_compact(v), "null");
  base::Json ok = base::parse_json(nested(base::kMaxJsonDepth)).value();
  EXPECT_FALSE(base::json_too_deep(ok));
  EXPECT_EQ(base::parse_json(base::write_pretty_json(ok)).value(), ok);
}

TEST(Unicode, CountsTrimsCasesAndCuts) {
  EXPECT_EQ(base::scalar_count("aé😀"), 3u);
  EXPECT_EQ(base::trim("\u00a0 hi\u2003\n"), "hi");
  EXPECT_EQ(base::to_upper("straße"), "STRASSE");
  EXPECT_EQ(base::to_lower("ÀB"), "àb");
  // The emoji takes two UTF-16 units, at positions 1 and 2, so the text has four. The slice bounds
  // are start and end, and an end past the text is cut back to its length.
  auto u = base::utf8_to_utf16("a😀b");
  ASSERT_EQ(u.size(), 4u);
  EXPECT_EQ(base::utf16_slice(u, 0, 2), "a\uFFFD");  // cut through the pair
  EXPECT_EQ(base::utf16_slice(u, 1, 3), "😀");
  EXPECT_EQ(base::utf16_slice(u, 3, 99), "b");
  EXPECT_EQ(base::sanitize_utf8("a\xffz"), "a\uFFFDz");
}

TEST(Unicode, FirstScalarsNeverCutsASequence) {
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t n;
    std::string_view expect;
  };
  const Row rows[] = {
      {"ascii", "hello", 3, "hel"},
      {"two-byte", "h\u00e9llo", 2, "h\u00e9"},
      {"three-byte", "\u65e5\u672c\u8a9e", 2, "\u65e5\u672c"},
      {"four-byte", "a\U0001F600b", 2, "a\U0001F600"},
      {"combining mark counts on its own", "e\u0301x", 1, "e"},
      {"none", "\u00e9", 0, ""},
      {"more than there is", "a\u00e9", 9, "a\u00e9"},
      {"empty", "", 3, ""},
      {"a stray byte counts as one",
       "\xff"
       "\u00e9z",
       2,
       "\xff"
       "\u00e9"},
      {"a cut-off sequence stays whole", "a\xe6\x97", 2, "a\xe6\x97"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::first_scalars(row.text, row.n), row.expect);
  }
}

TEST(Unicode, CapitaliseFirstMapsOnlyTheFirstScalarInFull) {
  EXPECT_EQ(base::capitalise_first("slack"), "Slack");
  EXPECT_EQ(base::capitalise_first("\u00e9t\u00e9"), "\u00c9t\u00e9");
  EXPECT_EQ(base::capitalise_first("\u00dfen"), "SSen");  // full mapping: one letter becomes two
  EXPECT_EQ(base::capitalise_first("\U0001F600a"), "\U0001F600a");
  // Letters after the first keep their case, and a first character without an upper-case form
  // leaves the text as it was.
  EXPECT_EQ(base::capitalise_first("aBC"), "ABC");
  EXPECT_EQ(base::capitalise_first(""), "");
}

TEST(Process, RunsWithoutAShellAndCapturesOutput) {
  // The text would run as commands in a shell; coming back unchanged, it shows that arguments are
  // passed directly.
  auto r = base::run_program({"printf", "%s", "a;b $(x)"}, {.capture_stdout = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "a;b $(x)");
  // A program that ran and failed is still a result, with its exit code. Not being able to start,
  // or running past the timeout, is an error instead.
  auto f = base::run_program({"false"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_code, 1);
  EXPECT_FALSE(base::run_program({"/nonexistent/program"}));
  auto cat = base::run_program({"cat"}, {.capture_stdout = true, .stdin_data = "in"});
  EXPECT_EQ(cat->out, "in");
  EXPECT_FALSE(base::run_program({"sleep", "5"}, {.timeout = 50ms}));
}

TEST(AtomicWrite, ReplacesWholeFileWithPrivateModeAndLeavesNoTemporary) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("orvel-base-" + std::to_string(::getpid()));
  ASSERT_TRUE(base::make_private_dir(dir));
  auto path = dir / "f.json";
  ASSERT_TRUE(base::atomic_write(path, "old"));
  ASSERT_TRUE(base::atomic_write(path, "new"));
  EXPECT_EQ(base::read_file(path).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves out the file-type bits. Only the owner may read and write the file, or enter
  // the directory checked below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry means that no temporary file was left behind by either write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A missing parent directory is not created; the write fails instead.
  EXPECT_FALSE(base::atomic_write(dir / "missing" / "f", "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
