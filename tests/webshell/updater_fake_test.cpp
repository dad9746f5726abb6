/*
 * Checks the scripted updater. Answers are set on the fake, the updaters its factory builds reply
 * with them, and the fake keeps what was asked for later inspection. Both sides share state, so a
 * script changed after an updater was built still changes what that updater answers.
 */
#include <gtest/gtest.h>

#include "webshell/updater_fake.h"

namespace webshell {
namespace {

UpdaterSettings settings_for(std::string endpoint) {
  UpdaterSettings s;
  s.endpoints = {std::move(endpoint)};
  return s;
}

TEST(FakeUpdater, refuses_plain_http_like_the_real_one_and_records_every_build) {
  FakeUpdater fake;
  auto factory = fake.factory();
  EXPECT_FALSE(factory(settings_for("http://127.0.0.1/latest.json")));
  EXPECT_TRUE(factory(settings_for("https://127.0.0.1/latest.json")));
  // From here the factory refuses even a good https endpoint, with this text as the error.
  fake.set_build_error("broken");
  auto refused = factory(settings_for("https://127.0.0.1/latest.json"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "broken");
  // Refused builds count too: plain http, the good one and the broken one make three.
  EXPECT_EQ(fake.builds().size(), 3u);
}

TEST(FakeUpdater, answers_from_the_script_and_records_what_was_asked) {
  FakeUpdater fake;
  Update u{.version = "1.0.0", .target = "linux-x86_64", .url = "https://h/linux/orvel"};
  fake.set_check(std::optional<Update>(u));
  // The pairs are a chunk length and the total told with it. 3 and 4 add up to the 7 bytes handed
  // over at the end.
  fake.set_download({{3, 7}, {4, 7}}, Bytes{1, 2, 3, 4, 5, 6, 7});
  fake.set_install(base::fail("disk full"));
  auto updater = *fake.factory()(settings_for("https://127.0.0.1/latest.json"));

  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "1.0.0");
  std::vector<std::size_t> lengths;
  auto bytes = updater->download(**found, [&](std::size_t n, std::optional<std::uint64_t> total) {
    lengths.push_back(n);
    EXPECT_EQ(total, 7u);
  });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{3, 4}));
  auto installed = updater->install(**found, *bytes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "disk full");
  // No restart answer was scripted, and the default is success.
  EXPECT_TRUE(updater->restart());

  EXPECT_EQ(fake.checks(), 1);
  ASSERT_EQ(fake.downloads().size(), 1u);
  ASSERT_EQ(fake.installs().size(), 1u);
  EXPECT_EQ(fake.installs()[0].bytes.size(), 7u);
  EXPECT_EQ(fake.restarts(), 1);

  // The updater built earlier picks up this new script. The list of chunks is empty, and so is the
  // callback passed to download.
  fake.set_download({}, std::unexpected(UpdateError{UpdateErrorKind::Signature, "signature"}));
  auto refused = updater->download(u, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_signature());
}

}  // namespace
}  // namespace webshell
