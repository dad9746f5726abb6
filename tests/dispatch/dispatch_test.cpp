#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "main/dispatch.h"
#include "main/dispatch_row.h"
#include "webshell/fake.h"

namespace orvel {
namespace {

using base::Json;

std::string kind_word(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "text";
    case ArgKind::Flag: return "flag";
    case ArgKind::Whole: return "whole";
    case ArgKind::Number: return "number";
    case ArgKind::OptionalText: return "opt";
    case ArgKind::TextList: return "texts";
    case ArgKind::Any: return "any";
    case ArgKind::OptionalAny: return "optany";
  }
  return "?";
}

// Folds a row into one comparable text: hub_history gives "now query:text offset:whole". The
// arguments keep their order, because handlers read them by position.
std::string signature(const CommandRow& row) {
  std::string out = row.runs == Runs::Now ? "now" : "task";
  for (const auto& a : row.args) out += " " + std::string(a.key) + ":" + kind_word(a.kind);
  return out;
}

TEST(CommandTable, lists_every_command_with_its_arguments_in_reading_order) {
  const std::map<std::string, std::string> expected = {
      {"hub_info", "now"}, {"hub_history", "now query:text offset:whole"}, {"hub_stats", "now"},
      {"hub_pulse", "now"}, {"hub_copy", "now text:text"}, {"hub_paste", "now text:text"},
      {"hub_retry", "task id:whole"}, {"hub_toast", "now"}, {"hub_dismiss", "now id:text"},
      {"hub_win", "now action:text"}, {"open_data_folder", "now"}, {"ob_mic", "now on:flag"},
      {"ob_level", "now"}, {"ob_state", "now state:text first:flag"}, {"mac_open_settings", "now pane:text"},
      {"settings_get", "now"}, {"settings_set", "now key:text value:any"}, {"autostart_get", "now"}, {"autostart_set", "now on:flag"},
      {"history_clear", "now"}, {"cloud_status", "task"}, {"cloud_set_key", "task key:text"},
      {"shortcut_capture", "now on:flag"}, {"shortcut_poll", "now"},
      {"shortcut_save", "now id:text chord:text"}, {"shortcut_test_feed", "now name:text down:flag"},
      {"desktop_shortcut", "now write:flag"},
      {"bar_rect", "now x:number y:number w:number h:number menu:optany"}, {"bar_mics", "now"},
      {"bar_action", "now action:text arg:opt"}, {"lex_get", "now"},
      {"dict_save", "now oldKind:opt oldFrom:opt from:text to:text"}, {"dict_delete", "now kind:text from:text"},
      {"dict_import", "now text:text"}, {"snip_save", "now old:opt cue:text text:text"},
      {"snip_delete", "now cue:text"}, {"snip_import", "now text:text"}, {"style_get", "now"},
      {"style_add", "now cat:text name:text"}, {"style_pick", "now cat:text card:text"},
      {"style_remove", "now cat:text name:text"}, {"learn_undo", "now words:texts"}, {"polish_take", "now"},
      {"polish_run", "task instruction:text"}, {"polish_replace", "now text:text"}, {"polish_close", "now"},
      {"polish_size", "now h:number"}, {"account_state", "now"}, {"account_open", "now what:text"},
      {"account_refresh", "task"}, {"account_signout", "task"}, {"account_export", "task"},
      {"account_send_code", "task email:text resend:flag"}, {"account_verify", "task email:text code:text"},
      {"account_delete", "task email:text"}, {"account_remove_device", "task id:text"}, {"update_state", "now"},
      {"update_check", "now"}, {"update_install", "now"}, {"update_toast", "now"},
  };
  std::map<std::string, std::string> actual;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(actual.emplace(std::string(row.name), signature(row)).second) << "twice: " << row.name;
  }
  EXPECT_EQ(actual, expected);
}

TEST(CommandTable, near_miss_names_are_unknown_and_answered_not_found) {
  webshell::FakeApp app;
  app.set_command_handler([&](webshell::Invoke c) { return dispatch_command(app, std::move(c)); });
  // The window may call everything, so the refusals below come from the lookup and not from its
  // access list.
  ASSERT_TRUE(app.create_window({.label = "main", .commands = {{"*"}, {}}}));
  // Wrong case, a trailing space, a hyphen, one letter less and one more: a lookup that trims,
  // folds case or matches prefixes would accept one of these.
  for (const char* name : {"Hub_info", "hub_info ", "hub-info", "hub_inf", "", "hub_infoo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
    auto answer = app.invoke("main", name);
    // The outer optional tells whether an answer came at all, the inner value what it was.
    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE((*answer)->ok);
    EXPECT_EQ((*answer)->value, webshell::command_not_found_text(name));
  }
}

struct ArgCase {
  const char* name;
  const char* command;
  const char* args;       // JSON object text
  const char* bad_key;    // nullptr when the arguments read
};

TEST(ReadArgs, first_bad_key_is_named_and_kinds_are_strict) {
  // Whole goes by how the number is written, not by its value: 1.0 and 1e2 are parsed as floating
  // point and refused. 9223372036854775808 is 2^63, one past the largest int64, so it is refused
  // for a whole but taken for a number. When several keys are bad, the first in the row's order is
  // named: {} gives query, not offset.
  const ArgCase cases[] = {
      {"fraction_refused_for_whole", "hub_history", R"({"query":"a","offset":1.5})", "offset"},
      {"both_missing_names_first", "hub_history", R"({})", "query"},
      {"one_point_zero_is_not_whole", "hub_history", R"({"query":"","offset":1.0})", "offset"},
      {"exponent_is_not_whole", "hub_history", R"({"query":"","offset":1e2})", "offset"},
      {"two_to_63_is_out_of_range", "hub_retry", R"({"id":9223372036854775808})", "id"},
      {"largest_int64_reads", "hub_retry", R"({"id":9223372036854775807})", nullptr},
      {"smallest_int64_reads", "hub_retry", R"({"id":-9223372036854775808})", nullptr},
      {"string_is_not_whole", "hub_retry", R"({"id":"7"})", "id"},
      {"olds_absent_read_as_absent", "dict_save", R"({"from":"a","to":"b"})", nullptr},
      {"olds_null_read_as_absent", "dict_save", R"({"oldKind":null,"oldFrom":null,"from":"a","to":"b"})", nullptr},
      {"optional_text_of_wrong_type", "dict_save", R"({"oldKind":3,"from":"a","to":"b"})", "oldKind"},
      {"arg_null_is_absent", "bar_action", R"({"action":"menu","arg":null})", nullptr},
      {"any_value_takes_null", "settings_set", R"({"key":"theme","value":null})", nullptr},
      {"any_value_missing", "settings_set", R"({"key":"theme"})", "value"},
      {"list_with_a_number", "learn_undo", R"({"words":["a",1]})", "words"},
      {"empty_list_reads", "learn_undo", R"({"words":[]})", nullptr},
      {"flag_missing", "ob_state", R"({"state":"done"})", "first"},
      {"string_is_not_a_flag", "ob_mic", R"({"on":"true"})", "on"},
      {"null_is_not_text", "hub_copy", R"({"text":null})", "text"},
      {"number_takes_ints_and_floats", "bar_rect", R"({"x":1,"y":2.5,"w":9223372036854775808,"h":-1e3})", nullptr},
      {"number_refuses_a_string", "bar_rect", R"({"x":1,"y":"2","w":3,"h":4})", "y"},
      {"unread_keys_are_ignored", "hub_info", R"({"query":5,"x":[1],"Hub":null})", nullptr},
      {"keys_are_case_sensitive", "hub_copy", R"({"Text":"a"})", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRow* row = find_command(c.command);
    ASSERT_NE(row, nullptr);
    auto read = read_args(*row, Json::parse(c.args));
    if (!c.bad_key) {
      EXPECT_TRUE(read.has_value()) << read.error();
      // Nothing more to check here: reading an error is only allowed when there is one.
      continue;
    }
    ASSERT_FALSE(read.has_value());
    // The backticks matter: a bare "on" would also be found inside other words.
    EXPECT_NE(read.error().find(fmt::format("`{}`", c.bad_key)), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(c.command), std::string::npos) << read.error();
  }
}

TEST(ReadArgs, values_come_out_as_read) {
  auto dict = read_args(*find_command("dict_save"), Json::parse(R"({"oldKind":"word","from":"a","to":"b"})"));
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->optional_text(0), std::optional<std::string>("word"));
  EXPECT_EQ(dict->optional_text(1), std::nullopt);
  EXPECT_EQ(dict->text(3), "b");

  auto id = read_args(*find_command("hub_retry"), Json::parse(R"({"id":-9223372036854775808})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->whole(0), std::numeric_limits<std::int64_t>::min());

  auto rect = read_args(*find_command("bar_rect"), Json::parse(R"({"x":1,"y":2.5,"w":3,"h":4})"));
  ASSERT_TRUE(rect);
  EXPECT_DOUBLE_EQ(rect->number(0), 1.0);
  EXPECT_DOUBLE_EQ(rect->number(1), 2.5);
  EXPECT_EQ(rect->get<ArgKind::OptionalAny>(4), std::nullopt) << "no menu";
  auto menu = read_args(*find_command("bar_rect"), Json::parse(R"({"x":1,"y":2,"w":3,"h":4,"menu":[{"x":5}]})"));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->get<ArgKind::OptionalAny>(4), Json::parse(R"([{"x":5}])"));

  auto set = read_args(*find_command("settings_set"), Json::parse(R"({"key":"k","value":null})"));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->any(1).is_null());
}

TEST(DispatchCommand, task_command_answers_its_argument_error_from_the_task) {
  webshell::FakeApp app;
  // Holds tasks back until run_tasks(), so the moment of the answer can be checked.
  app.set_queue_tasks(true);
  bool known = false;
  // Shared with the responder, which answers after the call has been moved away.
  auto slot = std::make_shared<std::optional<std::pair<bool, Json>>>();
  webshell::Invoke call{"main", "account_verify", Json::parse(R"({"email":5,"code":"1"})"),
                        webshell::Responder([slot](bool ok, Json v) { *slot = std::pair(ok, std::move(v)); })};
  known = dispatch_command(app, std::move(call));
  // true means the name was known, even though the arguments are bad; that error belongs to the
  // answer.
  EXPECT_TRUE(known);
  EXPECT_FALSE(slot->has_value()) << "answered before the task ran";
  EXPECT_EQ(app.run_tasks(), 1);
  ASSERT_TRUE(slot->has_value());
  EXPECT_FALSE((*slot)->first);
  EXPECT_NE((*slot)->second.get<std::string>().find("`email`"), std::string::npos);
}

TEST(DispatchCommand, unknown_name_answers_nothing_and_returns_false) {
  webshell::FakeApp app;
  bool answered = false;
  webshell::Invoke call{"main", "nope", Json::object(), webshell::Responder([&](bool, Json) { answered = true; })};
  webshell::Responder keep = call.respond;
  // On false the responder is left untouched, so the caller can give the not-found answer, as the
  // fake app does in the near-miss test.
  EXPECT_FALSE(dispatch_command(app, std::move(call)));
  EXPECT_FALSE(answered);
}

TEST(WindowAccess, each_window_calls_only_what_its_pages_need) {
  struct Row {
    const char* window;
    const char* command;
    bool allowed;
  };
  // An access list does not consult the table: "main" may call no_such_command, which then fails
  // at the lookup. A window name without a list of its own, such as "other", is refused.
  const Row rows[] = {
      {"bar", "bar_action", true},       {"bar", "bar_mics", true},       {"bar", "settings_get", true},
      {"bar", "settings_set", false},    {"bar", "hub_info", false},      {"bar", "polish_take", false},
      {"polish", "polish_run", true},    {"polish", "settings_get", true}, {"polish", "bar_action", false},
      {"polish", "hub_copy", false},     {"main", "hub_info", true},      {"main", "bar_mics", true},
      {"main", "settings_set", true},    {"main", "bar_action", false},   {"main", "bar_rect", false},
      {"main", "polish_take", false},    {"main", "lex_get", true},       {"main", "no_such_command", true},
      {"polish", "polish_size", true},   {"polish", "bar_mics", false},   {"bar", "bar_rect", true},
      {"other", "hub_info", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.window) + " " + r.command);
    EXPECT_EQ(window_access(r.window).permits(r.command), r.allowed);
  }
}

TEST(WindowAccess, refused_call_never_reaches_the_handler) {
  webshell::FakeApp app;
  int calls = 0;
  app.set_command_handler([&](webshell::Invoke c) {
    ++calls;
    c.respond.ok(nullptr);
    return true;
  });
  ASSERT_TRUE(app.create_window({.label = "bar", .commands = window_access("bar")}));
  auto refused = app.invoke("bar", "hub_info");
  ASSERT_TRUE(refused->has_value());
  EXPECT_FALSE((*refused)->ok);
  // The handler always answers ok and counts, so a zero shows that the refusal was made before it.
  EXPECT_EQ(calls, 0);
  auto allowed = app.invoke("bar", "bar_mics");
  ASSERT_TRUE(allowed->has_value());
  EXPECT_TRUE((*allowed)->ok);
  // The permitted call arrives, so the zero above was not due to a handler that was never
  // connected.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Runs commands through the real table and the real access list of "main", with a data folder of
// their own so that handlers do not touch the user's files.
class RoutedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in one process share this name, so TearDown must empty the folder between them.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvel-dispatch-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    ::setenv("VESK_DATA_DIR", dir_.c_str(), 1);
    ASSERT_TRUE(app_.create_window({.label = "main", .commands = window_access("main")}));
    app_.set_command_handler([this](webshell::Invoke c) { return dispatch_command(app_, std::move(c)); });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  webshell::FakeApp app_;
};

TEST_F(RoutedCommands, a_routed_command_answers_its_handlers_value_and_its_error_text) {
  auto view = app_.invoke("main", "lex_get");
  ASSERT_TRUE(view->has_value());
  EXPECT_TRUE((*view)->ok) << (*view)->value;
  EXPECT_TRUE((*view)->value.contains("words"));

  // Both arguments are texts and read without error, so the refusal comes from the handler itself
  // and must arrive as a plain string.
  auto refused = app_.invoke("main", "style_add", Json{{"cat", "nope"}, {"name", "x"}});
  ASSERT_TRUE(refused->has_value());
  EXPECT_FALSE((*refused)->ok);
  EXPECT_TRUE((*refused)->value.is_string());
}

TEST_F(RoutedCommands, a_known_command_without_a_handler_says_not_available_after_reading_its_args) {
  using namespace rows;
  // This row is not in the table, so dispatch_command could not find it; run_row is called
  // directly instead.
  const CommandRow later = row("later", args(Text{"query"}, Whole{"offset"}), kHub, kNow, unbuilt);
  auto answer = [&](Json args) {
    auto slot = std::make_shared<std::optional<webshell::FakeAnswer>>();
    webshell::Invoke call{"main", "later", std::move(args),
                          webshell::Responder([slot](bool ok, Json v) { *slot = webshell::FakeAnswer{ok, std::move(v)}; })};
    run_row(later, app_, call);
    return *slot;
  };
  // The row has no handler, yet the bad offset is what gets reported: arguments are read first.
  auto bad = answer(Json{{"query", "a"}, {"offset", 1.5}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->value.get<std::string>().find("`offset`"), std::string::npos);
  auto good = answer(Json{{"query", "a"}, {"offset", 0}});
  ASSERT_TRUE(good.has_value());
  EXPECT_FALSE(good->ok);
  EXPECT_EQ(good->value, not_available_text("later"));
}

TEST_F(RoutedCommands, a_command_that_throws_answers_its_error_once) {
  struct Row {
    const char* name;
    CommandFn handler;
    std::string error;
  } rows[] = {
      {"a thread that cannot start",
       [](const CommandContext&, const Args&) -> Answer {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
       },
       std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread").what()},
      {"anything else thrown", [](const CommandContext&, const Args&) -> Answer { throw 7; }, "the command failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CommandRow throwing{"throws", {}, Windows::Hub, Runs::Now, r.handler};
    int answers = 0;
    std::optional<webshell::FakeAnswer> got;
    webshell::Invoke call{"main", "throws", Json::object(), webshell::Responder([&](bool ok, Json v) {
                            ++answers;
                            got = webshell::FakeAnswer{ok, std::move(v)};
                          })};
    run_row(throwing, app_, call);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->value, r.error);
  }
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Handlers of the kinds a later module brings: a context, views of texts, no
// value, an optional answer, and a failure that is an object.
std::string seen;
// The context comes from the call and not from the arguments, so the row lists only the text and
// the number. Returning nothing is answered as null. The text is a view, so it is formatted into a
// string that outlasts the call.
void note_call(const CommandContext& ctx, std::string_view text, std::int64_t n) {
  seen = fmt::format("{} {} {}", ctx.window, text, n);
}
// An empty optional is a success answered with null, not a failure.
std::optional<std::string> maybe_text(bool on) { return on ? std::optional<std::string>("yes") : std::nullopt; }
// An error that is already JSON goes out as it is and is not turned into text.
Answer refuse_with_object(const std::vector<std::string>& words) {
  return std::unexpected(Json{{"kind", "code"}, {"count", words.size()}});
}
// A failure without a value type: its text becomes a JSON string in the answer.
base::Result<void> refuse_with_text(const std::optional<std::string>& why) { return base::fail(why.value_or("none")); }
// Sends each argument back as text, so one comparison shows that the list, the free value and the
// number arrived in their places.
base::Result<std::vector<std::string>> echo(std::span<const std::string> words, const Json& extra, double x) {
  std::vector<std::string> out(words.begin(), words.end());
  out.push_back(extra.dump());
  out.push_back(fmt::format("{}", x));
  return out;
}

// Reads the arguments and calls the handler at once, whether the row says now or task. The app
// pointer is null, so handlers tested here may use only the window name. The row must have a
// handler.
Answer call_row(const CommandRow& row, const char* args, std::string_view window = "main") {
  auto read = read_args(row, Json::parse(args));
  if (!read) return std::unexpected(Json(read.error()));
  return row.handler(CommandContext{nullptr, window}, *read);
}

TEST(CommandRows, typed_handlers_get_their_values_and_answer_by_their_return_type) {
  using namespace rows;
  const CommandRow note = row("note", args(Text{"text"}, Whole{"n"}), kHub, kNow, route<note_call>);
  // The window is passed as "bar" and not the default, so "bar" in the noted text proves that the
  // context got through.
  EXPECT_EQ(call_row(note, R"({"text":"hi","n":-3})", "bar"), Answer(Json(nullptr)));
  EXPECT_EQ(seen, "bar hi -3");

  const CommandRow maybe = row("maybe", args(Flag{"on"}), kHub, kNow, route<maybe_text>);
  EXPECT_EQ(call_row(maybe, R"({"on":true})"), Answer(Json("yes")));
  EXPECT_EQ(call_row(maybe, R"({"on":false})"), Answer(Json(nullptr)));

  const CommandRow object = row("object", args(Texts{"words"}), kHub, kTask, route<refuse_with_object>);
  const Answer refused = call_row(object, R"({"words":["a","b"]})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().dump(), R"({"kind":"code","count":2})");

  const CommandRow text = row("text", args(OptText{"why"}), kHub, kNow, route<refuse_with_text>);
  // The optional text is given here and left out in the next call, where the function's own "none"
  // is used.
  EXPECT_EQ(call_row(text, R"({"why":"Because."})"), Answer(std::unexpected(Json("Because."))));
  EXPECT_EQ(call_row(text, R"({})"), Answer(std::unexpected(Json("none"))));

  const CommandRow list = row("list", args(Texts{"words"}, AnyValue{"extra"}, Number{"x"}), kHub, kNow, route<echo>);
  // The null comes back as the text "null" because echo dumps it, and 2.0 is formatted as "2".
  // Three plain strings in braces make a JSON array.
  EXPECT_EQ(call_row(list, R"({"words":["a"],"extra":null,"x":2})"), Answer(Json{"a", "null", "2"}));
  EXPECT_EQ(note.args.size(), 2u);
  EXPECT_EQ(list.args[2].key, "x");
  EXPECT_EQ(list.args[2].kind, ArgKind::Number);
}

TEST(CommandRows, an_unbuilt_row_keeps_its_readers_and_has_no_handler) {
  using namespace rows;
  const CommandRow later = row("later", args(Text{"email"}, Flag{"resend"}), kHub, kTask, unbuilt);
  // The null handler is what marks a row as unbuilt; the argument list must survive for the checks
  // made before that is reported.
  EXPECT_EQ(later.handler, nullptr);
  ASSERT_EQ(later.args.size(), 2u);
  EXPECT_EQ(later.args[1].key, "resend");
  EXPECT_EQ(later.args[1].kind, ArgKind::Flag);
}

// A handler fits its row only when each parameter takes its reader's kind:
// whole numbers and numbers never pass into each other, nor flags into numbers.
std::string whole_as_double(double) { return {}; }
// C++ would convert a whole to a double, a double to an integer or a flag to an integer without a
// word. These functions are there to show that fits refuses such conversions.
std::string number_as_int(std::int64_t) { return {}; }
std::string flag_as_int(std::int64_t) { return {}; }
std::string two(std::string_view, bool) { return {}; }
std::string takes_context(const CommandContext&, bool) { return {}; }
std::string mutable_text(std::string&) { return {}; }
static_assert(!rows::detail::fits<whole_as_double, ArgKind::Whole>());
// The same function as in the line before: it is refused for a whole and accepted for a number, so
// the kind decides and not the function.
static_assert(rows::detail::fits<whole_as_double, ArgKind::Number>());
static_assert(!rows::detail::fits<number_as_int, ArgKind::Number>());
static_assert(!rows::detail::fits<flag_as_int, ArgKind::Flag>());
static_assert(rows::detail::fits<two, ArgKind::Text, ArgKind::Flag>());
// Order counts: the same two kinds the other way round do not fit.
static_assert(!rows::detail::fits<two, ArgKind::Flag, ArgKind::Text>());
// One kind too few here and one too many in the next line; the numbers of kinds and parameters
// must be equal.
static_assert(!rows::detail::fits<two, ArgKind::Text>());
static_assert(!rows::detail::fits<two, ArgKind::Text, ArgKind::Flag, ArgKind::Flag>());
// A leading context is not counted as an argument, so one kind is enough for two parameters.
static_assert(rows::detail::fits<takes_context, ArgKind::Flag>());
// A handler may not ask for a text it could change.
static_assert(!rows::detail::fits<mutable_text, ArgKind::Text>());

}  // namespace
}  // namespace orvel
