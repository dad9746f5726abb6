#include "cloud/http.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "base/log.h"
#include "base/unicode.h"
#include "cloud/tls_roots.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

constexpr long kConnectTimeoutMs = 2000;

// The process-wide agent: a share handle so every request reuses connections
// and TLS sessions. Never destroyed, so exit-time requests stay safe.
class Agent {
 public:
  Agent() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Agent::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Agent::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Agent*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Agent*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 8;
  std::array<std::mutex, kLocks> mutexes_;
  CURLSH* share_ = nullptr;
};

Agent& relay_agent() {
  static Agent* agent = new Agent();
  return *agent;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // makes libcurl fail the transfer
  }
  sink->body.append(data, len);
  return len;
}

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> host_port_of(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return base::fail("bad relay address");
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return base::fail("relay address has no host");
  HostPort hp{host, "443"};
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    hp.port = port;
    curl_free(port);
  }
  return hp;
}

// The system's resolver: every address of the name, in its order.
base::Result<std::vector<std::string>> system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return base::fail("could not resolve {}: {}", host, gai_strerror(rc));
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      addresses.push_back(text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      addresses.push_back(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

std::mutex lookup_mutex;
HostLookup test_lookup;

bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The answer of one lookup, shared with its helper thread, which may outlive the wait.
struct PendingLookup {
  std::mutex m;
  std::condition_variable done;
  std::optional<base::Result<std::vector<std::string>>> answer;
};

base::Result<std::vector<std::string>> bounded_lookup(const HostLookup& lookup, const std::string& host,
                                                      const std::string& port, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, lookup, host, port] {
      base::Result<std::vector<std::string>> answer = base::fail("could not resolve {}", host);
      try {
        answer = lookup(host, port);
      } catch (const std::exception& e) {
        answer = base::fail("could not resolve {}: {}", host, e.what());
      }
      std::lock_guard lock(pending->m);
      pending->answer = std::move(answer);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail("could not resolve {}: {}", host, e.what());
  }
  std::unique_lock lock(pending->m);
  if (!pending->done.wait_for(lock, limit, [&] { return pending->answer.has_value(); }))
    return base::fail("could not resolve {}: no answer within {} ms", host, limit.count());
  return std::move(*pending->answer);
}

// The lookup as a CURLOPT_RESOLVE entry.
base::Result<std::string> resolve_entry(const HostPort& hp, std::chrono::milliseconds limit) {
  std::string lookup = hp.host;
  if (lookup.size() > 2 && lookup.front() == '[' && lookup.back() == ']') lookup = lookup.substr(1, lookup.size() - 2);
  auto unique = TRY(lookup_host(lookup, hp.port, limit));
  std::string entry = lookup + ":" + hp.port + ":";
  for (std::size_t i = 0; i < unique.size(); ++i) {
    const bool v6 = unique[i].find(':') != std::string::npos;
    entry += (i ? "," : "") + (v6 ? "[" + unique[i] + "]" : unique[i]);
  }
  return entry;
}

// libcurl calls this once the connection is made (or reused), just before the
// request goes out.
int mark_sent(void* flag, char*, char*, int, int) {
  *static_cast<bool*>(flag) = true;
  return CURL_PREREQFUNC_OK;
}

SendFailureKind failure_kind(CURLcode rc, bool sent, const std::string& url) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After sending, this is an answer that is not HTTP/1 or later (HTTP/0.9 is refused).
      if (sent) return SendFailureKind::MalformedAnswer;
      return url.starts_with("http://") ? SendFailureKind::PlainHttpRefused : SendFailureKind::BadAddress;
    case CURLE_URL_MALFORMAT:
      return SendFailureKind::BadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
      return SendFailureKind::Unresolved;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return SendFailureKind::ProxyConnectFailed;
    case CURLE_COULDNT_CONNECT:
      return SendFailureKind::ConnectFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return SendFailureKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return SendFailureKind::MalformedAnswer;
    case CURLE_PROXY:
      return SendFailureKind::ProxyRefused;
    // The same codes come before and after the connection: a connect time-out and
    // a time-out while waiting for the answer are both OPERATION_TIMEDOUT.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return sent ? SendFailureKind::AfterConnect : SendFailureKind::ConnectFailed;
    default:
      return SendFailureKind::Other;
  }
}

}  // namespace

std::vector<std::string> order_ipv4_first(std::vector<std::string> addresses) {
  std::stable_sort(addresses.begin(), addresses.end(), [](const std::string& a, const std::string& b) {
    bool a4 = a.find(':') == std::string::npos;
    bool b4 = b.find(':') == std::string::npos;
    return a4 && !b4;
  });
  return addresses;
}

base::Result<std::vector<std::string>> lookup_host(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit) {
  HostLookup lookup;
  {
    std::lock_guard lock(lookup_mutex);
    lookup = test_lookup;
  }
  std::vector<std::string> addresses;
  if (is_ip_literal(host)) {
    addresses = {host};  // nothing to ask anybody
  } else {
    addresses = TRY(bounded_lookup(lookup ? lookup : HostLookup(&system_lookup), host, port, limit));
  }
  addresses = order_ipv4_first(std::move(addresses));
  std::vector<std::string> unique;
  for (auto& a : addresses)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
  if (unique.empty()) return base::fail("could not resolve {}", host);
  return unique;
}

void set_host_lookup_for_tests(HostLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  test_lookup = std::move(lookup);
}

std::expected<HttpReply, SendFailure> relay_send(const HttpRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  Agent& agent = relay_agent();
  auto roots_pem = trusted_roots_pem();
  if (!roots_pem) return std::unexpected(SendFailure{roots_pem.error(), SendFailureKind::Other});
  std::string roots = std::move(*roots_pem);
  auto hp_found = host_port_of(request.url);
  if (!hp_found) return std::unexpected(SendFailure{hp_found.error(), SendFailureKind::BadAddress});
  HostPort hp = std::move(*hp_found);
  auto resolved = resolve_entry(hp, request.timeout);
  if (!resolved) return std::unexpected(SendFailure{resolved.error(), SendFailureKind::Unresolved});
  std::string resolve = std::move(*resolved);
  // The lookup spent part of the request's time; the transfer gets the rest.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const long left_ms = std::max<long>(1, static_cast<long>((request.timeout - spent).count()));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(SendFailure{"could not start a request", SendFailureKind::Other});
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> resolve_list(curl_slist_append(nullptr, resolve.c_str()));
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl drops "Name:" with no value; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  header_list = curl_slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, CurlDeleter> headers(header_list);

  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  curl_easy_setopt(c, CURLOPT_SHARE, agent.share());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(kConnectTimeoutMs, left_ms));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvel");
  // libcurl sends a request again when a reused connection closes without an
  // answer; a request that must not arrive twice gets a connection of its own.
  if (request.once) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  bool sent = false;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &mark_sent);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &sent);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(SendFailure{fmt::format("reply larger than {} bytes", kMaxReplyBytes),
                                       SendFailureKind::AfterConnect, static_cast<int>(rc), true});
  if (rc != CURLE_OK) {
    std::string detail = base::trim(errbuf);
    if (detail.empty()) detail = curl_easy_strerror(rc);
    return std::unexpected(SendFailure{std::move(detail), failure_kind(rc, sent, request.url), static_cast<int>(rc), sent});
  }
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

namespace {
constexpr std::string_view kAnswered = "relay answered ";
}  // namespace

std::string without_sent_texts(std::string_view text, const base::Json& sent) {
  std::vector<std::string> texts;
  std::set<std::string, std::less<>> names;
  std::vector<const base::Json*> todo{&sent};
  while (!todo.empty()) {
    const base::Json* node = todo.back();
    todo.pop_back();
    if (node->is_string()) {
      texts.push_back(node->get<std::string>());
    } else if (node->is_object()) {
      for (const auto& [name, value] : node->items()) {
        if (value.is_string()) names.insert(base::to_lower(name));
        todo.push_back(&value);
      }
    } else if (node->is_array()) {
      for (const auto& value : *node) todo.push_back(&value);
    }
  }
  if (texts.empty()) return std::string(text);
  return base::mask_texts(text, texts, [&](std::string_view name) { return names.contains(name); });
}

base::Result<base::Json> relay_read_reply(const std::expected<HttpReply, SendFailure>& outcome,
                                          const base::Json* sent) {
  if (!outcome) return base::fail("relay unreachable: {}", base::clip_outside_text(outcome.error().message));
  if (outcome->status >= 400) {
    std::string message;
    auto parsed = base::parse_json(outcome->body);
    if (parsed && parsed->is_object())
      if (auto e = base::json_string(parsed->value("error", base::Json())))
        message = base::clip_outside_text(sent ? without_sent_texts(*e, *sent) : *e);
    return base::fail("{}", base::trim(fmt::format("{}{} {}", kAnswered, outcome->status, message)));
  }
  auto parsed = base::parse_json(outcome->body);
  if (!parsed) return base::fail("{}", parsed.error().message);
  return std::move(*parsed);
}

bool is_relay_401(std::string_view error) {
  if (!error.starts_with(kAnswered)) return false;
  error.remove_prefix(kAnswered.size());
  return error == "401" || error.starts_with("401 ");
}

}  // namespace cloud
