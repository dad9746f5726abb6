// The real updater against the fake update host over TLS on 127.0.0.1.
#include "webshell/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>

#include "base/file.h"
#include "support/fake_update_host.h"
#include "support/minisign_writer.h"
#include "webshell/updater_install.h"
#include "webshell/updater_minisign.h"

namespace webshell {
namespace {

using namespace std::chrono_literals;
using support::MinisignAlgorithm;
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The smallest file the install takes for an x86-64 executable: an ELF header.
Bytes elf_program(std::string_view tail) {
  std::string b(64, '\0');
  b.replace(0, 7,
            "\x7f"
            "ELF\x02\x01\x01");
  b[16] = 3;   // position-independent executable
  b[18] = 62;  // x86-64
  b += tail;
  return bytes_of(b);
}

// Runs the real updater against a local TLS host. The host is built on the relay, so the relay
// must be declared first. The key pair signs what the host serves, and its public half goes into
// the settings.
class UpdaterTest : public ::testing::Test {
 protected:
  support::FakeRelay relay;
  support::FakeUpdateHost host{relay};
  support::MinisignKeyPair key;

  // An empty endpoint stands for the host's own /latest.json. The relay's CA file becomes the
  // trusted roots, without which the TLS connection to the fake host would not verify.
  UpdaterSettings settings(std::string endpoint = "") const {
    UpdaterSettings s;
    s.endpoints = {endpoint.empty() ? host.url("/latest.json") : endpoint};
    s.pubkey = key.public_key_base64();
    s.roots_pem = base::read_file(relay.ca_file()).value();
    s.timeout = 2s;
    return s;
  }
  // ASSERT macros need a function returning void, so a failed build is recorded with EXPECT and
  // answered with null.
  std::unique_ptr<Updater> updater(UpdaterSettings s) const {
    auto u = make_updater(s);
    EXPECT_TRUE(u) << u.error();
    return u ? std::move(*u) : nullptr;
  }
  std::unique_ptr<Updater> updater() const { return updater(settings()); }

  // Serves a signed installer and answers the update that names it.
  Update offer(const Bytes& installer, const std::string& version = "1.0.0", support::InstallerServe how = {}) {
    // The installer is signed here with the version in the trusted comment, because download
    // compares that comment with the update's version. Tests for bad signatures build their Update
    // by hand.
    host.serve_installer("/linux/orvel", installer, how);
    return Update{.version = version,
                  .target = "linux-x86_64",
                  .url = host.url("/linux/orvel"),
                  .signature = key.signature_base64(installer, support::release_comment(version))};
  }
};

TEST_F(UpdaterTest, fills_the_template_words_bare_and_percent_encoded) {
  const std::string filled = "/u/linux/x86_64/0.9.9/bin.json";
  host.serve_status(filled, 204);
  for (const char* path :
       {"/u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}.json",
        "/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D.json"}) {
    SCOPED_TRACE(path);
    auto found = updater(settings(host.url(path)))->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ(host.targets(filled).size(), 2u);
}

TEST_F(UpdaterTest, check_answers_an_update_only_when_newer) {
  const std::string url = host.url("/linux/orvel");
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::optional<std::string> version;  // the update found; none for no update
    std::string error;                   // when not empty, the check fails with it
  } cases[] = {
      {"204 means none", [&] { host.serve_status("/latest.json", 204); }, {}, ""},
      {"500 is an error", [&] { host.serve_status("/latest.json", 500); }, {}, "the update endpoint answered 500"},
      {"404 is an error", [&] { host.serve_status("/latest.json", 404); }, {}, "the update endpoint answered 404"},
      {"a newer release", [&] { host.serve_manifest("/latest.json", support::release_manifest("1.0.0", url, "c2ln")); },
       "1.0.0", ""},
      {"a newer pre-release",
       [&] { host.serve_manifest("/latest.json", support::release_manifest("1.0.0-beta.2", url, "c2ln")); },
       "1.0.0-beta.2", ""},
      {"the running version",
       [&] { host.serve_manifest("/latest.json", support::release_manifest("0.9.9", url, "c2ln")); },
       {},
       ""},
      {"the running version with build metadata",
       [&] { host.serve_manifest("/latest.json", support::release_manifest("0.9.9+7", url, "c2ln")); },
       {},
       ""},
      {"an older release",
       [&] { host.serve_manifest("/latest.json", support::release_manifest("0.9.8", url, "c2ln")); },
       {},
       ""},
      {"another platform only",
       [&] { host.serve_manifest("/latest.json", support::release_manifest("1.0.0", url, "c2ln", "darwin-x86_64")); },
       {},
       "the release manifest has no entry for linux-x86_64"},
      {"not JSON",
       [&] { host.serve_manifest("/latest.json", std::string("<html>")); },
       {},
       "the release manifest is not JSON: invalid JSON at line 1 column 1"},
      {"a bad version",
       [&] { host.serve_manifest("/latest.json", support::release_manifest("v2", url, "c2ln")); },
       {},
       "the release manifest's version is bad: expected major.minor.patch, found 1 part"},
      {"over 1 MiB",
       [&] { host.serve_manifest("/latest.json", std::string((1u << 20) + 1, ' ')); },
       {},
       "the answer is larger than 1048576 bytes"},
      {"a redirect to https",
       [&] {
         host.serve_redirect("/latest.json", host.url("/moved.json"));
         host.serve_manifest("/moved.json", support::release_manifest("1.2.0", url, "c2ln"));
       },
       "1.2.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto found = updater()->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.version.has_value());
    if (!c.version) continue;
    EXPECT_EQ((*found)->version, *c.version);
    EXPECT_EQ((*found)->target, "linux-x86_64");
    EXPECT_EQ((*found)->url, url);
    EXPECT_EQ((*found)->signature, "c2ln");
    EXPECT_EQ((*found)->notes, "Fixes");
    EXPECT_EQ((*found)->pub_date, "2026-01-02T03:04:05Z");
  }
}

// Plain http is refused at four points: the endpoint when the updater is built, a redirect of the
// check, the installer's address, and a redirect of the download.
TEST_F(UpdaterTest, refuses_anything_but_https) {
  auto plain = make_updater(settings("http://127.0.0.1:1/latest.json"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the update endpoint must use https: http://127.0.0.1:1/latest.json");

  // This is a running plain server that records its requests. An updater that followed the address
  // would leave a trace here, so the empty records below mean that nothing was sent.
  support::FakeRelay plain_host(support::RelayTransport::PlainHttp);
  host.serve_redirect("/latest.json", plain_host.base_url() + "/latest.json");
  auto redirected = updater()->check();
  ASSERT_FALSE(redirected);

  // The update is properly signed and only its address is changed, so the refusal comes from the
  // address.
  Update u = offer(bytes_of("x"));
  u.url = plain_host.base_url() + "/linux/orvel";
  auto got = updater()->download(u, {});
  ASSERT_FALSE(got);
  // A refused address is a transport failure, and must not be reported as a bad signature.
  EXPECT_FALSE(got.error().is_signature());
  EXPECT_TRUE(plain_host.requests("/linux/orvel").empty());

  host.serve_redirect("/linux/moved", plain_host.base_url() + "/linux/orvel");
  u.url = host.url("/linux/moved");
  EXPECT_FALSE(updater()->download(u, {}));
  // The server has been up since before the first redirect, so this covers the check as well as
  // both downloads.
  EXPECT_TRUE(plain_host.records().empty());

  // The endpoint is a good one here, so what stops the build is the public key.
  auto no_key = settings();
  no_key.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(make_updater(no_key));
}

TEST_F(UpdaterTest, the_chunk_callback_sees_every_length_with_and_without_a_total) {
  Bytes installer(100000);
  // Random bytes make a lost, repeated or swapped chunk show up in the comparison below.
  randombytes_buf(installer.data(), installer.size());
  // With a length, each call is told the full size as the total. Without one, the total is absent
  // but the chunk lengths must still add up.
  for (bool no_length : {false, true}) {
    SCOPED_TRACE(no_length ? "no length" : "with length");
    Update u = offer(installer, "1.0.0", {.chunk_bytes = 7000, .no_length = no_length});
    std::size_t sum = 0;
    int calls = 0;
    auto got = updater()->download(u, [&](std::size_t n, std::optional<std::uint64_t> total) {
      sum += n;
      ++calls;
      if (no_length) EXPECT_FALSE(total);
      else EXPECT_EQ(total, installer.size());
    });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, installer);
    EXPECT_EQ(sum, installer.size());
    // The host sends 15 pieces, 14 of 7000 bytes and one of 2000, but the transport may join or
    // split them. Only more than one call can be relied on.
    EXPECT_GT(calls, 1);
  }
}

TEST_F(UpdaterTest, the_time_out_bounds_each_silence_not_the_whole_download) {
  Bytes installer(6000, 'x');
  auto s = settings();
  s.timeout = 400ms;
  // Twelve gaps of 100 ms: longer than the time-out in all, never silent for it.
  Update slow = offer(installer, "1.0.0", {.chunk_bytes = 500, .chunk_gap = 100ms});
  auto t0 = std::chrono::steady_clock::now();
  auto got = updater(s)->download(slow, {});
  ASSERT_TRUE(got) << got.error().message;
  // Shows that the download really lasted longer than the time-out. Without this, a host that sent
  // too fast would pass the test for nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, s.timeout);

  // Two chunks of 500 bytes arrive and then nothing more, so this time a single silence reaches
  // the 400 ms.
  Update stalled = offer(installer, "1.0.0", {.chunk_bytes = 500, .stall_after = 1000});
  auto stuck = updater(s)->download(stalled, {});
  ASSERT_FALSE(stuck);
  EXPECT_FALSE(stuck.error().is_signature());
  EXPECT_EQ(stuck.error().message, "nothing received for 400 ms");
}

TEST_F(UpdaterTest, transport_failures_are_not_signature_failures) {
  Bytes installer(5000, 'y');
  struct Case {
    const char* name;
    std::function<Update()> serve;
    std::string message;  // empty: any
  } cases[] = {
      {"a drop in the middle", [&] { return offer(installer, "1.0.0", {.drop_after = 2000}); }, ""},
      {"404",
       [&] {
         Update u = offer(installer);
         host.serve_status("/linux/orvel", 404);
         return u;
       },
       "the installer download answered 404"},
      {"over 64 MiB", [&] { return offer(Bytes((64u << 20) + 1, 0)); }, "the answer is larger than 67108864 bytes"},
      {"over 64 MiB without a length", [&] { return offer(Bytes((64u << 20) + 1, 0), "1.0.0", {.no_length = true}); },
       "the answer is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = updater()->download(c.serve(), {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is_signature()) << got.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

// Changes one byte of a base64 line of a signature file.
std::string flip_in_line(const std::string& file, std::size_t line_no, std::size_t byte) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on line feeds, and the lines must all end in one, the last included, because the next
  // start is taken from the one found.
  while (start < file.size()) {
    auto lf = file.find('\n', start);
    lines.push_back(file.substr(start, lf - start));
    start = lf + 1;
  }
  auto raw = minisign::decode_base64(lines[line_no]).value();
  // The bit is flipped in the decoded bytes and the line encoded again. It stays valid base64 of
  // the same length, so the refusal must come from the signature check and not from the decoding.
  raw[byte] ^= 0x01;
  lines[line_no] = minisign::encode_base64(bytes_of(raw));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(UpdaterTest, installers_come_only_from_the_endpoints_host_in_this_platforms_folder) {
  support::FakeRelay elsewhere;
  support::FakeUpdateHost other_host{elsewhere};
  const std::string folder = host.url("/linux/");
  struct Case {
    const char* name;
    std::string url;
    std::string pub_date;
    std::string error;
  } cases[] = {
      {"another host", other_host.url("/linux/orvel"), "2026-01-02T03:04:05Z",
       "the installer URL must be " + folder + "..."},
      {"another folder", host.url("/mac/orvel"), "2026-01-02T03:04:05Z", "the installer URL must be " + folder + "..."},
      {"out of the folder", folder + "../../elsewhere", "2026-01-02T03:04:05Z",
       "the installer URL holds a dot segment"},
      {"a line break", folder + "orvel\r\nX: 1", "2026-01-02T03:04:05Z", "the installer URL holds a control character"},
      {"a date that is none", folder + "orvel", "2030-13-45T99:99:99Z",
       "the release manifest's pub_date is not a real date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json manifest = support::release_manifest("1.0.0", c.url, "c2ln");
    manifest["pub_date"] = c.pub_date;
    host.serve_manifest("/latest.json", manifest);
    auto found = updater()->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
  }

  // The download holds to the same rule, before any transfer.
  const Bytes installer = bytes_of("the new program");
  other_host.serve_installer("/linux/orvel", installer);
  Update u = offer(installer);
  u.url = other_host.url("/linux/orvel");
  auto got = updater()->download(u, {});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is_signature());
  EXPECT_EQ(got.error().message, "the installer URL must be " + folder + "...");
  EXPECT_TRUE(elsewhere.requests("/linux/orvel").empty());
}

TEST_F(UpdaterTest, a_signature_of_another_key_or_release_spares_the_download) {
  const Bytes installer = bytes_of("the new program");
  support::MinisignKeyPair other;
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key", other.signature_base64(installer, support::release_comment("1.0.0")),
       "the signature was made with another key"},
      {"another version", key.signature_base64(installer, support::release_comment("0.9.0")),
       "the signature is for version 0.9.0, not 1.0.0"},
      {"minisign's default comment", key.signature_base64(installer, "timestamp:1760000000\tfile:orvel\thashed"),
       "the trusted comment names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update u = offer(installer);
    relay.clear_records();
    u.signature = c.signature;
    auto got = updater()->download(u, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_signature());
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_TRUE(relay.requests("/linux/orvel").empty());
  }
}

TEST_F(UpdaterTest, signatures_of_real_files) {
  const Bytes installer = bytes_of("the new program");
  const std::string comment = support::release_comment("1.0.0");
  auto signed_by = [&](const support::MinisignKeyPair& k, std::string_view c, MinisignAlgorithm a) {
    return k.signature_file(installer, c, a);
  };
  const std::string good = signed_by(key, comment, MinisignAlgorithm::Prehashed);
  support::MinisignKeyPair other;
  struct Case {
    const char* name;
    std::string signature_base64;
    Bytes served;
    bool passes;
  } cases[] = {
      {"good ED", support::base64(good), installer, true},
      {"good Ed", support::base64(signed_by(key, comment, MinisignAlgorithm::Legacy)), installer, true},
      {"CR LF lines", support::base64(std::regex_replace(good, std::regex("\n"), "\r\n")), installer, true},
      {"blanks around the base64", " \n" + support::base64(good) + "\n", installer, true},
      {"one installer byte changed", support::base64(good), bytes_of("the new progran"), false},
      {"one signature byte changed", support::base64(flip_in_line(good, 1, 40)), installer, false},
      {"one legacy signature byte changed",
       support::base64(flip_in_line(signed_by(key, comment, MinisignAlgorithm::Legacy), 1, 12)), installer, false},
      {"the trusted comment changed", support::base64(std::regex_replace(good, std::regex("file:orvel"), "file:orvem")),
       installer, false},
      {"one global signature byte changed", support::base64(flip_in_line(good, 3, 5)), installer, false},
      {"another key id", support::base64(signed_by(other, comment, MinisignAlgorithm::Prehashed)), installer, false},
      {"another key with the same id",
       support::base64(signed_by(key.with_same_id(), comment, MinisignAlgorithm::Prehashed)), installer, false},
      {"another version in the trusted comment",
       support::base64(signed_by(key, support::release_comment("0.9.0"), MinisignAlgorithm::Prehashed)), installer,
       false},
      {"no version in the trusted comment",
       support::base64(signed_by(key, "timestamp:1760000000 file:orvel", MinisignAlgorithm::Prehashed)), installer,
       false},
      {"a version token that only starts so",
       support::base64(signed_by(key, "version:1.0.0x file:orvel", MinisignAlgorithm::Prehashed)), installer, false},
      {"not base64", "!!!!", installer, false},
      {"URL-safe base64", "-_" + support::base64(good).substr(2), installer, false},
      {"a cut file", support::base64(good.substr(0, good.rfind("trusted comment"))), installer, false},
      {"empty", "", installer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.serve_installer("/linux/orvel", c.served);
    Update u{
        .version = "1.0.0", .target = "linux-x86_64", .url = host.url("/linux/orvel"), .signature = c.signature_base64};
    auto got = updater()->download(u, {});
    if (c.passes) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.served);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is_signature()) << got.error().message;
    }
  }
}

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-install-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir = tmpl;
  }
  // A test may leave bin without write permission, and then its entries could not be removed, so
  // the owner's rights come back first. The error codes keep a failed cleanup from throwing out of
  // the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(dir / "bin", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  const fs::path& path() const { return dir; }
  fs::path dir;
};

// Tests the install on real files in a scratch folder, without a network. Each test starts with a
// bin folder that holds just the old program, so the list of entries afterwards also shows a
// leftover temporary file.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = scratch.path() / "bin";
    fs::create_directories(folder);
    program = folder / "orvel";
    write(program, old_program);
    ::chmod(program.c_str(), 0755);
  }
  static void write(const fs::path& p, const Bytes& b) {
    ASSERT_TRUE(base::atomic_write(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 0755));
  }
  // A file that cannot be read gives empty bytes. That never equals an expected program, as those
  // have at least a 64-byte header.
  static Bytes read(const fs::path& p) { return bytes_of(base::read_file(p).value_or("")); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted for comparison with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The endpoint is never asked, and the key only has to be well formed for the updater to be
  // built. The program path points the install at the scratch copy, and exec stands in for the
  // system call so that the test process is not replaced.
  std::unique_ptr<Updater> updater(ExecFn exec = {}) {
    support::MinisignKeyPair key;
    UpdaterSettings s;
    s.endpoints = {"https://127.0.0.1:1/latest.json"};
    s.pubkey = key.public_key_base64();
    s.roots_pem = "unused";
    s.program_path = program.string();
    s.argv = {"orvel", "--show"};
    s.exec = std::move(exec);
    return std::move(make_updater(s).value());
  }

  TempDir scratch;
  fs::path folder, program;
  const Bytes old_program = elf_program("old program");
  const Bytes new_program = elf_program("new program");
  // The version is enough here, because install works on the bytes it is given. The address and
  // signature matter to download.
  const Update update{.version = "1.0.0"};
};

TEST_F(InstallTest, swaps_the_program_keeps_the_previous_and_restarts_it_with_the_same_arguments) {
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  auto u = updater([&](const std::string& path, const std::vector<std::string>& argv) {
    started.emplace_back(path, argv);
    return 0;
  });
  ASSERT_TRUE(u->install(update, new_program));
  EXPECT_EQ(read(program), new_program);
  EXPECT_EQ(read(folder / "orvel.previous"), old_program);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  // Just the two names remain, so the file the new program was written to is gone from the folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel", "orvel.previous"}));
  ASSERT_TRUE(u->restart());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, program.string());
  // The program is started by its full path, but its first argument stays "orvel" as it was given
  // in the settings.
  EXPECT_EQ(started[0].second, (std::vector<std::string>{"orvel", "--show"}));

  // A second install replaces the kept one.
  ASSERT_TRUE(u->install(update, elf_program("third")));
  // The kept program is the one just replaced. The oldest is gone, since one previous program is
  // kept at a time.
  EXPECT_EQ(read(folder / "orvel.previous"), new_program);
}

TEST_F(InstallTest, a_restart_that_fails_puts_the_previous_program_back) {
  auto u = updater([](const std::string&, const std::vector<std::string>&) {
    errno = ENOEXEC;
    return -1;
  });
  ASSERT_TRUE(u->install(update, new_program));
  auto restarted = u->restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "cannot start " + program.string() + ": Exec format error");
  // The install had put the new program here, so the failed restart itself must have moved the old
  // one back.
  EXPECT_EQ(read(program), old_program);

  // Without an install of its own, a failed restart leaves both files alone.
  write(folder / "orvel.previous", new_program);
  // This updater has installed nothing, so the kept file is not its own to restore. Putting it
  // back would swap a working program for one from some other run.
  auto fresh = updater([](const std::string&, const std::vector<std::string>&) {
    errno = ENOENT;
    return -1;
  });
  EXPECT_FALSE(fresh->restart());
  EXPECT_EQ(read(program), old_program);
  EXPECT_EQ(read(folder / "orvel.previous"), new_program);
}

TEST_F(InstallTest, a_failed_rename_rolls_back_to_the_old_program_byte_for_byte) {
  // The previous program's name is taken by a folder that cannot be replaced.
  fs::create_directories(folder / "orvel.previous" / "busy");
  // A file cannot be renamed over a folder that is not empty, so the install fails while keeping
  // the old program, after its bytes were accepted.
  auto installed = updater()->install(update, new_program);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("cannot keep " + (folder / "orvel.previous").string()), std::string::npos)
      << installed.error();
  EXPECT_EQ(read(program), old_program);
  // The same two names as before the install show that the failure left no temporary file behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel", "orvel.previous"}));
}

TEST_F(InstallTest, a_non_elf_installer_is_refused_before_the_folder_is_touched) {
  const auto before = fs::last_write_time(folder);
  for (const Bytes& bad : {bytes_of("#!/bin/sh\necho hi\n"), Bytes{}, [] {
                             Bytes arm = elf_program("arm");
                             arm[18] = 183;  // aarch64
                             return arm;
                           }()}) {
    auto installed = updater()->install(update, bad);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the installer is not an x86-64 program");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel"}));
  EXPECT_EQ(fs::last_write_time(folder), before);
  EXPECT_EQ(read(program), old_program);
}

TEST_F(InstallTest, a_folder_the_person_cannot_write_fails_with_nothing_changed) {
  // Root writes anywhere, so the install runs as nobody when the test is root.
  ::chmod(folder.c_str(), 0555);
  ::chmod(scratch.path().c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto installed = install_program(program, new_program);
    const bool readable = !installed && installed.error().starts_with("cannot write a new program in " +
                                                                      folder.string() + ": Permission denied");
    ::_exit(readable ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel"}));
  EXPECT_EQ(read(program), old_program);
}

}  // namespace
}  // namespace webshell
