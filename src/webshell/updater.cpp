#include "webshell/updater.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/semver.h"
#include "base/unicode.h"
#include "webshell/updater_install.h"
#include "webshell/updater_minisign.h"
#include "webshell/updater_rules.h"

namespace webshell {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Caps on what is held in memory: 1,048,576 bytes for a manifest and 67,108,864 for an installer.
constexpr std::size_t kMaxManifestBytes = 1u << 20;
constexpr std::size_t kMaxInstallerBytes = 64u << 20;
constexpr long kMaxRedirects = 5;
constexpr int kPollMs = 50;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

void curl_ready() {
  static std::once_flag once;
  // libcurl's global set-up is done once, before the first handle, even when several threads fetch
  // at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Fetched {
  long status = 0;
  Bytes body;
};

// State of one transfer, reached by both callbacks through a raw pointer, so it must stay in place
// until the transfer ends.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t cap = 0;
  const ChunkFn* on_chunk = nullptr;
  Bytes body;
  bool too_large = false;
  Steady::time_point last_byte = Steady::now();
};

// Header lines count as activity too, so a redirect or a slow start of the body renews the silence
// limit. Returning less than the full length would make libcurl abort.
std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->last_byte = Steady::now();
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_byte = Steady::now();
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) return len;  // an error answer's body is not kept
  // Tested before the bytes are stored, so the body never grows past the cap: with 1,048,000 bytes
  // held and a cap of 1,048,576, a chunk of 1,000 ends the transfer.
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // makes libcurl end the transfer
  }
  t->body.insert(t->body.end(), data, data + len);
  if (t->on_chunk && *t->on_chunk) {
    // libcurl leaves -1 here when the answer gave no length, and the callback then gets no total.
    // It is passed the length of this chunk, not the running sum.
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->on_chunk)(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return len;
}

// Whole seconds read as seconds and the rest as milliseconds: 20000 gives "20 s", 1500 gives "1500
// ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// One GET over https only (redirects too), checked against the given roots.
// `timeout` bounds the connection and every silence, not the whole transfer.
base::Result<Fetched> fetch(const std::string& url, const std::string& roots, std::chrono::milliseconds timeout,
                            std::size_t cap, const ChunkFn* on_chunk) {
  curl_ready();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::fail("could not start a request");
  CURL* c = easy.get();
  Transfer t{.curl = c, .cap = cap, .on_chunk = on_chunk};
  char errbuf[CURL_ERROR_SIZE] = {};
  // Not copied by libcurl, so roots must stay alive and unchanged until the transfer is over.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Clears libcurl's default certificate file and directory, which would otherwise be accepted
  // next to the given roots.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Refuses a declared length above the cap before the body arrives; on_body covers answers that
  // declare none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvel");
  curl_multi_add_handle(multi.get(), c);

  bool stalled = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    // The clock starts when the Transfer is made and both callbacks renew it. With a 20 s limit a
    // ten-minute download passes as long as no gap exceeds 20 s. The poll below wakes at least
    // about every 50 ms, so a stall is noticed soon after the limit.
    if (Steady::now() - t.last_byte > timeout) {
      stalled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  // Read before the handle is removed, because removing it invalidates the message that carries
  // the result.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  curl_multi_remove_handle(multi.get(), c);

  if (stalled) return base::fail("nothing received for {}", seconds_text(timeout));
  // Comes before the general error: returning 0 from on_body shows up in libcurl as a write error,
  // which would hide the real reason.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return base::fail("the answer is larger than {} bytes", cap);
  if (rc != CURLE_OK) {
    std::string detail = base::trim(errbuf);
    return base::fail("{}", detail.empty() ? curl_easy_strerror(rc) : detail);
  }
  Fetched out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
}

// Needs at <= text.size(), else the unsigned subtraction wraps. The casts keep bytes above 127
// within the range std::tolower accepts.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

bool is_https(std::string_view url) { return starts_with_nocase(url, 0, "https://"); }

// Installers come from the endpoint's own host, under this platform's folder:
// "https://updates.orvel.app/latest.json" gives "https://updates.orvel.app/linux/".
std::string installer_prefix(std::string_view endpoint) {
  const std::size_t host = endpoint.find("://");
  const std::size_t end = endpoint.find_first_of("/?#", host == std::string_view::npos ? 0 : host + 3);
  return fmt::format("{}/{}/", endpoint.substr(0, end), kUpdateOs);
}

// A field that is missing or not a string becomes empty text. That is acceptable for notes and
// pub_date; check_endpoint refuses an empty url or signature afterwards.
Update entry_of(const base::Json& doc, const base::Json& entry, const std::string& version) {
  auto text = [](const base::Json& obj, std::string_view key) {
    const base::Json* v = base::json_member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  return Update{.version = version,
                .notes = text(doc, "notes"),
                .pub_date = text(doc, "pub_date"),
                .target = std::string(kUpdateTarget),
                .url = text(entry, "url"),
                .signature = text(entry, "signature")};
}

class RealUpdater final : public Updater {
 public:
  RealUpdater(UpdaterSettings settings, minisign::PublicKey key, base::SemVer current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  base::Result<std::optional<Update>> check() override {
    std::string last_error = "no update endpoint";
    for (const auto& endpoint : settings_.endpoints) {
      auto found = check_endpoint(fill_update_url(endpoint, settings_.current_version));
      // "No update" is an answer as well and ends the search; only an error moves on to the next
      // endpoint. If all fail, the last error is reported.
      if (found) return found;
      last_error = found.error();
    }
    return base::fail(last_error);
  }

  DownloadResult download(const Update& update, const ChunkFn& on_chunk) override {
    auto other = [](std::string message) {
      return std::unexpected(UpdateError{UpdateErrorKind::Other, std::move(message)});
    };
    auto bad_signature = [](std::string message) {
      return std::unexpected(UpdateError{UpdateErrorKind::Signature, std::move(message)});
    };
    if (!is_https(update.url)) return other(fmt::format("the installer address must use https: {}", update.url));
    if (auto url_ok = installer_url_ok(update.url); !url_ok) return other(url_ok.error());
    // Checked before the transfer: a signature that does not read or binds
    // another release spares it.
    auto sig = minisign::parse_signature(base::trim(update.signature));
    if (!sig) return bad_signature(sig.error());
    if (auto bound = check_signature_binding(*sig, key_.key_id, update.version); !bound)
      return bad_signature(bound.error());
    auto fetched = fetch(update.url, settings_.roots_pem, settings_.timeout, kMaxInstallerBytes, &on_chunk);
    if (!fetched) return other(fetched.error());
    if (fetched->status >= 300) return other(fmt::format("the installer download answered {}", fetched->status));
    if (auto ok = minisign::verify(key_, *sig, fetched->body); !ok) return bad_signature(ok.error());
    return std::move(fetched->body);
  }

  base::Result<void> install(const Update&, std::span<const std::uint8_t> bytes) override {
    fs::path program = settings_.program_path.empty() ? TRY(running_program()) : fs::path(settings_.program_path);
    if (auto done = install_program(program, bytes); !done) return done;
    // Set only after a successful install, so a failed one leaves restart() with the earlier path.
    installed_ = program;
    return {};
  }

  base::Result<void> restart() override {
    fs::path program = installed_;
    if (program.empty())
      program = settings_.program_path.empty() ? TRY(running_program()) : fs::path(settings_.program_path);
    const auto argv = settings_.argv.empty() ? running_arguments() : settings_.argv;
    return restart_program(program, argv, settings_.exec, !installed_.empty());
  }

 private:
  // On the host of one of the endpoints, under this platform's folder.
  base::Result<void> installer_url_ok(std::string_view url) const {
    base::Result<void> last = base::fail("no update endpoint");
    for (const auto& endpoint : settings_.endpoints) {
      last = check_installer_url(url, installer_prefix(fill_update_url(endpoint, settings_.current_version)));
      if (last) return last;
    }
    return last;
  }

  base::Result<std::optional<Update>> check_endpoint(const std::string& url) {
    if (!is_https(url)) return base::fail("the update endpoint must use https: {}", url);
    auto fetched = TRY(fetch(url, settings_.roots_pem, settings_.timeout, kMaxManifestBytes, nullptr));
    if (fetched.status == 204) return std::optional<Update>();
    if (fetched.status >= 300) return base::fail("the update endpoint answered {}", fetched.status);
    std::string_view text(reinterpret_cast<const char*>(fetched.body.data()), fetched.body.size());
    auto doc = base::parse_json(text);
    if (!doc) return base::fail("the release manifest is not JSON: {}", doc.error().message);
    const base::Json* version = base::json_member(*doc, "version");
    if (!version || !version->is_string()) return base::fail("the release manifest has no version");
    auto release = base::parse_semver(version->get<std::string>());
    if (!release) return base::fail("the release manifest's version is bad: {}", release.error());
    const base::Json* platforms = base::json_member(*doc, "platforms");
    const base::Json* entry = platforms ? base::json_member(*platforms, kUpdateTarget) : nullptr;
    if (!entry || !entry->is_object()) return base::fail("the release manifest has no entry for {}", kUpdateTarget);
    Update update = entry_of(*doc, *entry, version->get<std::string>());
    if (update.url.empty() || update.signature.empty())
      return base::fail("the release manifest's entry for {} lacks its url or signature", kUpdateTarget);
    if (base::semver_compare(*release, current_) <= 0) return std::optional<Update>();
    if (!is_real_date(update.pub_date)) return base::fail("the release manifest's pub_date is not a real date");
    TRY(check_installer_url(update.url, installer_prefix(url)));
    return std::optional<Update>(std::move(update));
  }

  UpdaterSettings settings_;
  minisign::PublicKey key_;
  base::SemVer current_;
  fs::path installed_;
};

}  // namespace

std::string fill_update_url(std::string_view endpoint, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {"current_version", current_version},
      {"target", kUpdateOs},
      {"arch", kUpdateArch},
      {"bundle_type", kUpdateBundleType},
  };
  std::string out;
  std::size_t at = 0;
  while (at < endpoint.size()) {
    bool replaced = false;
    for (const auto& [word, value] : words) {
      for (const auto& [open, close] :
           {std::pair<std::string_view, std::string_view>{"{{", "}}"}, {"%7B%7B", "%7D%7D"}}) {
        const std::string form = fmt::format("{}{}{}", open, word, close);
        if (starts_with_nocase(endpoint, at, form)) {
          out += value;
          at += form.size();
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) out += endpoint[at++];
  }
  return out;
}

// Refuses bad settings before any request is made. The scheme is tested on the unfilled templates
// here and again on the filled address in check_endpoint.
base::Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return base::fail("no update endpoint");
  for (const auto& e : settings.endpoints)
    if (!is_https(e)) return base::fail("the update endpoint must use https: {}", e);
  if (settings.timeout.count() <= 0) return base::fail("the update time-out must be positive");
  if (settings.roots_pem.empty()) return base::fail("no TLS roots for the update endpoint");
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key) return base::fail("the updater's public key does not read: {}", key.error());
  auto current = base::parse_semver(settings.current_version);
  if (!current) return base::fail("the running version is bad: {}", current.error());
  return std::unique_ptr<Updater>(std::make_unique<RealUpdater>(settings, *key, std::move(*current)));
}

}  // namespace webshell
