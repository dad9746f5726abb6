/*
 * Checks that the endpoint built into the update code and the one in the application manifest
 * agree, and that the manifest's public key parses to the expected id.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "main/manifest.h"
#include "update/manifest.h"
#include "webshell/updater_minisign.h"

namespace update {
namespace {

TEST(UpdateHost, the_check_and_the_application_manifest_name_one_endpoint_and_a_key_that_reads) {
  const auto& updater = orvel::app_manifest().updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_EQ(updater.endpoints[0], kBuiltInEndpoint);
  // The added slash stops a longer host name with the same beginning from passing.
  EXPECT_TRUE(kBuiltInEndpoint.starts_with(fmt::format("{}/", update_base_url())));

  auto key = webshell::minisign::parse_public_key(updater.pubkey);
  ASSERT_TRUE(key) << key.error();
  // minisign shows the id as a little-endian number.
  std::string id;
  for (std::size_t i = key->key_id.size(); i-- > 0;) id += fmt::format("{:02X}", key->key_id[i]);
  EXPECT_EQ(id, "63C45A0D03378EB3");
}

}  // namespace
}  // namespace update
