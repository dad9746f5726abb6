/*
 * Exercises the relay client: endpoint URLs, error texts, transcription, text tasks, the speech
 * token and the health check. Pure helpers run through plain tables; the other tests install an
 * answer on the fixture's relay, call the client, then compare the result with the requests the
 * relay recorded. Callers tell failures apart by their text, so the exact strings here are part of
 * the contract. The cached token, the count of health failures and the bar's status outlast a
 * single call, so their tests set a starting state before they assert on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bar_state/bar_state.h"
#include "cloud/cloud.h"
#include "cloud/http.h"
#include "config/config.h"
#include "support/relay_fixture.h"
#include "support/test_tls.h"

namespace cloud {
namespace {

using support::HttpAnswer;
using support::HttpExchange;
using Relay = support::RelayTest;

TEST(RelayEndpointUrl, EnvironmentTrimmingAndScheme) {
  struct Row {
    const char* name;
    const char* env;  // nullptr: unset
    const char* setting;
    std::string expect;  // "!" prefix: error text
  } rows[] = {
      {"setting used", nullptr, "https://relay.test", "https://relay.test/token"},
      {"blank env ignored", "   ", "https://relay.test/", "https://relay.test/token"},
      {"env trimmed, slashes removed", "  https://relay.test///  ", "https://other", "https://relay.test/token"},
      {"http refused", nullptr, "http://relay.test", "!relay address must start with https://"},
      {"upper-case scheme refused", nullptr, "HTTPS://relay.test", "!relay address must start with https://"},
      {"env http refused", "http://relay.test", "https://fine", "!relay address must start with https://"},
  };
  // The value is copied because a later setenv may invalidate the pointer getenv returned. After
  // that, the pointer only tells whether the variable was set at all, so that an unset one is
  // unset again and not left empty.
  const char* old = std::getenv("VESK_RELAY_URL");
  std::string saved = old ? old : "";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.env) ::setenv("VESK_RELAY_URL", row.env, 1);
    else ::unsetenv("VESK_RELAY_URL");
    auto got = relay_endpoint_url(row.setting, "/token");
    if (row.expect.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.expect.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, row.expect);
    }
  }
  if (old) ::setenv("VESK_RELAY_URL", saved.c_str(), 1);
  else ::unsetenv("VESK_RELAY_URL");
}

// Works on bytes, not characters: "é" is C3 A9 in UTF-8 and becomes two escapes, with upper-case
// hex digits.
TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(percent_encode("aZ0-._~"), "aZ0-._~");
  EXPECT_EQ(percent_encode("two words,/é"), "two%20words%2C%2F%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

// Both checks look at the start of the text. A relay 401 must be followed by a space or the end,
// so "4010" does not count, and a 401 quoted after another prefix does not count either. The
// speech check needs the colon, which keeps "speech services are down" out.
TEST(ErrorKinds, TellA401AndTheSpeechServiceFromOtherFailures) {
  struct Row {
    const char* error;
    bool relay_401;
    bool speech_service;
  };
  const Row rows[] = {
      {"relay answered 401", true, false},
      {"relay answered 401 gone", true, false},
      {"relay answered 4010", false, false},
      {"relay answered 500 busy", false, false},
      {"relay unreachable: relay answered 401", false, false},
      {"speech service: relay answered 401 gone", false, true},
      {"speech service: no text in the answer", false, true},
      {"speech services are down", false, false},
      {"paste: no pasteboard", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(is_relay_401(row.error), row.relay_401);
    EXPECT_EQ(is_speech_service_error(row.error), row.speech_service);
  }
}

// The two rules differ on blanks: three spaces pass the length rule, but do not fit as a word.
TEST(WordRules, BlankAndLength) {
  std::string fifty(50, 'x'), fifty_one(51, 'x');
  std::string fifty_accented;
  // Each "é" takes two bytes, so this string has 50 characters in 100 bytes and would fail a limit
  // counted in bytes.
  for (int i = 0; i < 50; ++i) fifty_accented += "é";
  EXPECT_TRUE(word_fits("alpha"));
  EXPECT_TRUE(word_fits(fifty));
  EXPECT_TRUE(word_fits(fifty_accented));  // characters, not bytes
  EXPECT_FALSE(word_fits(fifty_one));
  EXPECT_FALSE(word_fits("   "));
  EXPECT_TRUE(word_length_ok("   "));
  EXPECT_FALSE(word_length_ok(fifty_one));
}

TEST(OrderIpv4First, StableWithinEachFamily) {
  EXPECT_EQ(order_ipv4_first({"[::1]", "10.0.0.2", "[fe80::1]", "10.0.0.1"}),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "[::1]", "[fe80::1]"}));
}

TEST_F(Relay, ReplyMapping) {
  struct Row {
    const char* name;
    HttpAnswer answer;
    std::string expect;
  } rows[] = {
      {"500 with error text", HttpAnswer::json(500, {{"error", "busy"}}), "relay answered 500 busy"},
      {"500 not JSON", {500, "oops", "text/plain"}, "relay answered 500"},
      {"401 empty", HttpAnswer::json(401, base::Json::object()), "relay answered 401"},
      {"200 not JSON", {200, "{nope", "application/json"}, "!parse"},
      {"dropped", {200, "", "", {}, true}, "!relay unreachable: "},
      {"too large", {200, std::string(kMaxReplyBytes + 10, ' '), "application/json"}, "!relay unreachable: reply larger"},
  };
  // The relay's "error" text is appended to the status when the body is JSON and has one;
  // otherwise the status stands alone. A dropped connection and a body 10 bytes over
  // kMaxReplyBytes both count as unreachable, although the second came with status 200.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay->set_handler("/llm", [&](const HttpExchange&) { return row.answer; });
    auto got = relay_llm(settings(), "tidy", base::Json::object(), 3);
    ASSERT_FALSE(got);
    // This case has to come before the general "!" branch, which would match it too and then look
    // for an error starting with "parse".
    if (row.expect == "!parse") {
      EXPECT_NE(got.error().find("line 1"), std::string::npos) << got.error();
    } else if (row.expect.starts_with("!")) {
      EXPECT_TRUE(got.error().starts_with(row.expect.substr(1))) << got.error();
    } else {
      EXPECT_EQ(got.error(), row.expect);
    }
  }
}

TEST_F(Relay, OwnKey401IsFinalAfterOneRequest) {
  // Only the first request gets the 401, so an unwanted retry would succeed and show up both as a
  // result and as a second request.
  relay->answer_401_once("/llm");
  auto got = relay_llm(settings(), "tidy", base::Json::object(), 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "relay answered 401");
  EXPECT_TRUE(is_relay_401(got.error()));
  auto reqs = relay->requests("/llm");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer own-key");
  EXPECT_EQ(*forgets, 0);
}

// With an account, the first 401 makes the client drop its credential, get a new one and send the
// request again: acc-1, then acc-2, with one forget counted.
TEST_F(Relay, Account401RetriesOnceWithARenewedCredential) {
  use_account_mode();
  relay->answer_401_once("/transcribe");
  auto got = relay_transcribe(settings(), "RIFF", "en", {});
  ASSERT_TRUE(got) << got.error();
  auto reqs = relay->requests("/transcribe");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer acc-2");
  EXPECT_EQ(*forgets, 1);

  // A second 401 is final: no third request.
  relay->clear_records();
  // Now every request gets a 401. The retry allowance belongs to the call, so this call again
  // sends two requests and then gives up. Its error carries the speech prefix, which is why it
  // counts as a speech service error and not as a relay 401.
  relay->set_handler("/transcribe", [](const HttpExchange&) { return HttpAnswer::json(401, {{"error", "gone"}}); });
  auto again = relay_transcribe(settings(), "RIFF", "en", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "speech service: relay answered 401 gone");
  EXPECT_TRUE(is_speech_service_error(again.error()));
  EXPECT_EQ(relay->requests("/transcribe").size(), 2u);
}

TEST_F(Relay, NoCredentialFailsBeforeAnyTraffic) {
  config::Config c = settings();
  // Clearing the token in a copy of the settings leaves nothing to send. The check on all records,
  // not just those for "/llm", shows that no other endpoint was tried either.
  c.account_token.clear();
  auto got = relay_llm(c, "tidy", base::Json::object(), 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "not signed in");
  EXPECT_TRUE(relay->records().empty());
}

TEST_F(Relay, TranscribeSendsLanguageWordsAndAudio) {
  relay->set_transcript("spoken words");
  std::string wav = "RIFF\0\x01\x02 bytes";
  auto got = relay_transcribe(settings(), wav, "pt-BR", {"alpha", "two words"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "spoken words");
  auto req = relay->requests("/transcribe").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.query, "language=pt-BR");
  // The words are joined with commas first and encoded afterwards, so the separator itself arrives
  // as %2C and the space inside "two words" as %20.
  EXPECT_EQ(req.header("x-vesk-words"), "alpha%2Ctwo%20words");
  EXPECT_EQ(req.header("content-type"), "audio/wav");
  EXPECT_EQ(req.body, wav);
}

// Two limits apply, and whichever is reached first decides. The words w0 to w99 take 290 bytes
// plus 99 separators of 3, 587 in all, so there the count of 100 stops the list. For the long
// words 83 take 3735 + 246 = 3981 bytes, while an 84th would make 4029, so the size stops it. A
// word is left out whole, never cut.
TEST_F(Relay, WordsHeaderLimits) {
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("w" + std::to_string(i));
  std::vector<std::string> long_words(100, std::string(45, 'x'));  // 45 + 3 per word passes 4000 at the 84th
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::size_t expect_count;
  } rows[] = {{"empty list still sends the header", {}, 0}, {"first 100 of 150", many, 100}, {"4000-byte cap", long_words, 83}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay->clear_records();
    ASSERT_TRUE(relay_transcribe(settings(), "RIFF", "", row.words));
    auto req = relay->requests("/transcribe").at(0);
    // Presence is checked on its own because an empty value is a valid result for the empty list.
    ASSERT_TRUE(req.headers.contains("x-vesk-words"));
    std::string value = req.header("x-vesk-words");
    EXPECT_LE(value.size(), 4000u);
    // A list of n words has n - 1 separators, so counting starts at one unless the value is empty.
    // None of the test words needs escaping, so each %2C found is a separator.
    std::size_t count = value.empty() ? 0 : 1;
    for (std::size_t p = value.find("%2C"); p != std::string::npos; p = value.find("%2C", p + 1)) ++count;
    EXPECT_EQ(count, row.expect_count);
    EXPECT_EQ(req.query, "language=");
  }
}

TEST_F(Relay, TranscribeWithoutTextInTheAnswer) {
  // A 200 status is not enough: a reply without the transcript is an error, and it carries the
  // speech prefix like other transcription failures.
  relay->set_handler("/transcribe", [](const HttpExchange&) { return HttpAnswer::json({{"words", 3}}); });
  auto got = relay_transcribe(settings(), "RIFF", "en", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "speech service: no text in the answer");
}

TEST_F(Relay, LlmTaskKeepsItsPlaceOrGoesLast) {
  // Holds the body of the latest request, since the handler overwrites it on each call.
  base::Json seen;
  relay->set_handler("/llm", [&](const HttpExchange& ex) {
    seen = ex.json_body();
    return HttpAnswer::json({{"text", "tidied"}, {"extra", 1}});
  });
  // An existing "task" is replaced where it stands, so "old" becomes "polish" and stays first. A
  // body without one gets it appended, as the second call shows. The compact dumps compare key
  // order as well as values. The reply comes back whole, with "extra" included.
  base::Json first = {{"task", "old"}, {"text", "a"}};
  auto got = relay_llm(settings(), "polish", first, 10);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(base::dump_compact(*got), R"({"text":"tidied","extra":1})");
  EXPECT_EQ(base::dump_compact(seen), R"({"task":"polish","text":"a"})");
  ASSERT_TRUE(relay_llm(settings(), "tidy", {{"text", "b"}}, 3));
  EXPECT_EQ(base::dump_compact(seen), R"({"text":"b","task":"tidy"})");
  EXPECT_EQ(relay->requests("/llm").back().header("content-type"), "application/json");
}

TEST_F(Relay, LearnPicksExactCandidatesAndCutsTheTexts) {
  base::Json seen;
  relay->set_llm_handler("learn", [&](const HttpExchange&, const base::Json& body) {
    seen = body;
    // Only exact matches with a candidate survive: "kubectl " has a trailing space and 7 is not
    // text. The result follows the order of the candidates, not of the reply, so Zed comes before
    // Kubernetes.
    return HttpAnswer::json({{"words", {"Kubernetes", "kubectl ", 7, "Zed"}}});
  });
  // 200 characters over the limit, so the sent text must be cut to 1000, while the short edited
  // text goes through unchanged.
  std::string pasted(1200, 'p');
  auto got = relay_learn(settings(), {"Zed", "kubectl", "Kubernetes"}, pasted, "édité");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"Zed", "Kubernetes"}));
  EXPECT_EQ(seen["pasted"].get<std::string>().size(), 1000u);
  EXPECT_EQ(seen["edited"], "édité");
  EXPECT_EQ(base::dump_compact(seen).substr(0, 14), R"({"candidates":)");

  // A reply without a word list is an error, not an empty result, so a caller can tell it from
  // "nothing learned".
  relay->set_llm_handler("learn", [](const HttpExchange&, const base::Json&) { return HttpAnswer::json({{"ok", 1}}); });
  auto none = relay_learn(settings(), {"Zed"}, "a", "b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "relay sent no word list");
}

// The token must be text and its lifetime a non-negative whole number; even 3600.0 is refused. A
// refused reply must leave nothing in the cache, hence the check that no seconds are left.
TEST_F(Relay, TokenRepliesThatAreNotUsable) {
  struct Row {
    const char* name;
    base::Json reply;
  } rows[] = {
      {"expires_in as text", {{"token", "t"}, {"expires_in", "3600"}}},
      {"negative", {{"token", "t"}, {"expires_in", -5}}},
      {"fraction", {{"token", "t"}, {"expires_in", 3600.0}}},
      {"no token", {{"expires_in", 3600}}},
      {"token not text", {{"token", 12}, {"expires_in", 3600}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay->set_handler("/token", [&](const HttpExchange&) { return HttpAnswer::json(row.reply); });
    auto got = relay_fetch_speech_token(settings());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "relay sent no token");
    EXPECT_FALSE(speech_token_seconds_left());
  }
}

TEST_F(Relay, TokenCacheRefetchesUnder120Seconds) {
  // 150 seconds is above the 120-second floor, so the second call is served from the cache and the
  // relay sees one request.
  relay->set_token("tok-long", 150);
  ASSERT_EQ(speech_token(settings()).value(), "tok-long");
  ASSERT_EQ(speech_token(settings()).value(), "tok-long");
  EXPECT_EQ(relay->requests("/token").size(), 1u);
  EXPECT_EQ(relay->requests("/token")[0].header("authorization"), "Bearer own-key");

  // Without this the next call would still return tok-long. At 100 seconds the new token is under
  // the floor from the start, so both calls fetch, which brings the running total to 1 + 2 = 3.
  forget_speech_token();
  relay->set_token("tok-short", 100);
  ASSERT_EQ(speech_token(settings()).value(), "tok-short");
  ASSERT_EQ(speech_token(settings()).value(), "tok-short");
  EXPECT_EQ(relay->requests("/token").size(), 3u);
  // Both token texts begin with "tok-", so one search shows that neither reached the log.
  EXPECT_EQ(log_text().find("tok-"), std::string::npos);
}

TEST_F(Relay, HugeExpiryIsCappedAtADay) {
  // The number fits an unsigned 64-bit integer but not a signed one, so the expiry has to be read
  // as unsigned and capped before it is added to a clock.
  relay->set_token("tok", base::Json(std::uint64_t{18'000'000'000'000'000'000u}));
  ASSERT_TRUE(relay_fetch_speech_token(settings()));
  auto left = speech_token_seconds_left();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 24u * 3600);
  // Five seconds of slack cover the time that passes between the fetch and the reading.
  EXPECT_GE(*left, 24u * 3600 - 5);
}

TEST_F(Relay, TokenSocketBaseOnlyFromWss) {
  relay->set_token("t", 3600, "wss://speech.test/v3/ws");
  ASSERT_TRUE(relay_fetch_speech_token(settings()));
  EXPECT_EQ(speech_socket_base(), "wss://speech.test/v3/ws");
  // The fetch still succeeds with a plain ws address; only the address is ignored, and the earlier
  // wss one stays in force.
  relay->set_token("t", 3600, "ws://plain.test/v3/ws");
  ASSERT_TRUE(relay_fetch_speech_token(settings()));
  EXPECT_EQ(speech_socket_base(), "wss://speech.test/v3/ws");
}

TEST_F(Relay, AccountModeFetchesNoTokenAndSpeechTokenSaysSo) {
  use_account_mode();
  // Success here does not mean that a token exists: in account mode the fetch returns at once
  // without a request, and only speech_token reports the lack.
  EXPECT_TRUE(relay_fetch_speech_token(settings()));
  auto got = speech_token(settings());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no token");
  EXPECT_TRUE(relay->requests("/token").empty());
}

TEST_F(Relay, HealthLeavesANoticeFromElsewhereInPlace) {
  // The failure count is shared between tests, so it starts from zero here. Two failures would
  // normally put up the notice, as the next test shows, but the bar already holds another text,
  // which neither the failures nor the recovery may replace.
  relay_health_failures() = 0;
  bar::bar_set_status("the desktop lacks X11");
  // The lock lasts only for this expression and the status is returned as a copy, so the bar is
  // not locked while a health check runs.
  auto status = [] { return bar::bar_state_lock()->status; };
  relay->set_healthy(false);
  EXPECT_FALSE(relay_health_check(bar::bar_replace_status));
  EXPECT_FALSE(relay_health_check(bar::bar_replace_status));
  EXPECT_EQ(status(), "the desktop lacks X11");
  relay->set_healthy(true);
  EXPECT_TRUE(relay_health_check(bar::bar_replace_status));
  EXPECT_EQ(status(), "the desktop lacks X11");
  bar::bar_set_status(std::nullopt);
}

// One failure is tolerated silently, the second in a row puts up the notice, and a good answer
// removes it and sets the count back to zero.
TEST_F(Relay, HealthFailFailOkShowsTheNoticeFromTheSecondFailure) {
  relay_health_failures() = 0;
  bar::bar_set_status(std::nullopt);
  auto status = [] { return bar::bar_state_lock()->status; };
  relay->set_healthy(false);
  EXPECT_FALSE(relay_health_check(bar::bar_replace_status));
  EXPECT_FALSE(status());
  EXPECT_FALSE(relay_health_check(bar::bar_replace_status));
  EXPECT_EQ(status(), "Orvel's server is unreachable");
  EXPECT_EQ(relay_health_failures().load(), 2u);
  relay->set_healthy(true);
  EXPECT_TRUE(relay_health_check(bar::bar_replace_status));
  EXPECT_FALSE(status());
  EXPECT_EQ(relay_health_failures().load(), 0u);
  EXPECT_NE(log_text().find("relay health: relay health said not ok"), std::string::npos);
  // The health check carries no credential, so it also works before sign-in.
  for (const auto& r : relay->requests("/health")) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.headers.contains("authorization"));
  }
}

TEST_F(Relay, CertificatesAreVerified) {
  auto dir = data_dir / "other";
  std::filesystem::create_directories(dir);
  auto other = dir / "ca.pem";
  {
    // The inner block closes the stream, so the certificate is fully written before the client
    // reads it.
    std::ofstream out(other);
    out << support::make_unrelated_ca_pem();
  }
  struct Row {
    const char* name;
    std::optional<std::string> ca;  // none: the built-in roots
  } rows[] = {{"unrelated CA", other.string()}, {"built-in roots", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.ca) ::setenv("VESK_CA_FILE", row.ca->c_str(), 1);
    else ::unsetenv("VESK_CA_FILE");
    auto got = relay_health(settings().relay_url);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("relay unreachable: ")) << got.error();
  }
  // Neither row got as far as an HTTP request: the connection failed during the TLS handshake,
  // before any data was sent.
  EXPECT_TRUE(relay->requests("/health").empty());
}

}  // namespace
}  // namespace cloud
