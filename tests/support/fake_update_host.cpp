/*
 * Every serve call installs one handler on the borrowed relay, keyed by path, and that handler
 * builds a fresh HttpAnswer for each request from values it captured by copy. The caller's strings
 * and bytes may therefore go away once the call returns, but the relay has to outlive this object.
 * targets() reads back what the relay recorded, and release_manifest() builds JSON that the Json
 * overload of serve_manifest can dump and serve.
 */
#include "support/fake_update_host.h"

namespace support {

void FakeUpdateHost::serve_manifest(const std::string& path, std::string text) {
  relay_.set_handler(path, [text = std::move(text)](const HttpExchange&) {
    HttpAnswer a;
    a.body = text;
    return a;
  });
}

void FakeUpdateHost::serve_status(const std::string& path, int status) {
  relay_.set_handler(path, [status](const HttpExchange&) {
    HttpAnswer a;
    a.status = status;
    a.content_type = "text/plain";
    return a;
  });
}

void FakeUpdateHost::serve_installer(const std::string& path, std::vector<std::uint8_t> bytes, InstallerServe how) {
  // The bytes become a string once, at registration, since that is the type of the answer's body.
  // An unset drop_after or stall_after is passed on unset.
  relay_.set_handler(path, [body = std::string(bytes.begin(), bytes.end()), how](const HttpExchange&) {
    HttpAnswer a;
    a.body = body;
    a.content_type = "application/octet-stream";
    a.chunk_bytes = how.chunk_bytes;
    a.chunk_gap = how.chunk_gap;
    a.no_length = how.no_length;
    a.drop_after = how.drop_after;
    a.stall_after = how.stall_after;
    return a;
  });
}

void FakeUpdateHost::serve_redirect(const std::string& path, const std::string& location, int status) {
  relay_.set_handler(path, [location, status](const HttpExchange&) {
    HttpAnswer a;
    a.status = status;
    a.content_type = "text/plain";
    a.headers = {{"Location", location}};
    return a;
  });
}

std::vector<std::string> FakeUpdateHost::targets(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& r : relay_.requests(path)) out.push_back(r.target);
  return out;
}

base::Json release_manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& target) {
  return base::Json{{"version", version},
                    {"notes", "Fixes"},
                    {"pub_date", "2026-01-02T03:04:05Z"},
                    {"platforms", base::Json{{target, base::Json{{"url", url}, {"signature", signature}}}}}};
}

}  // namespace support
