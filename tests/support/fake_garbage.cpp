#include "support/fake_garbage.h"

#include <cctype>
#include <memory>

namespace support {

// Three levels give "[[[]]]" and zero levels give an empty string.
std::string deep_json(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::optional<Garbage> garbage_named(std::string_view name) {
  if (name == "deep-json") return Garbage::DeepJson;
  if (name == "deep-frames") return Garbage::DeepFrames;
  if (name == "big-error") return Garbage::BigError;
  if (name == "echo-error") return Garbage::EchoError;
  return std::nullopt;
}

std::string echo_error_text(const HttpExchange& ex) {
  std::string credential = ex.header("authorization");
  std::string lower = credential;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare = credential.starts_with("Bearer ") ? credential.substr(7) : credential;
  std::string text = "bad request \x1b]0;owned\x07\x1b[2J you sent authorization: " + lower + " token " + bare +
                     " body " + ex.body + " escaped " + base::Json(ex.body).dump() + " ";
  text.append(std::size_t{3} << 20, 'e');
  return text;
}

void install_garbage(FakeRelay& relay, Garbage mode) {
  if (mode == Garbage::EchoError) {
    HttpHandler echo = [](const HttpExchange& ex) { return HttpAnswer::json(400, {{"error", echo_error_text(ex)}}); };
    for (const char* path :
         {"/token", "/session", "/transcribe", "/llm", "/auth/code", "/auth/verify", "/auth/refresh", "/account"}) {
      relay.set_handler(path, echo);
    }
    return;
  }
  if (mode == Garbage::DeepFrames) {
    std::string frame = deep_json();
    StreamScript script;
    script.on_open = {frame};
    script.on_first_audio = {frame};
    script.on_force_endpoint = {frame};
    script.on_terminate = {frame};
    relay.set_stream_script(std::move(script));
    return;
  }
  HttpHandler handler;
  if (mode == Garbage::DeepJson) {
    auto body = std::make_shared<const std::string>("{\"text\":" + deep_json() + "}");
    handler = [body](const HttpExchange&) {
      HttpAnswer a;
      a.body = *body;
      return a;
    };
  } else {
    handler = [](const HttpExchange& ex) {
      // A forged log line, the request's own credential echoed, then 3 MB of text.
      std::string text = "overloaded\r\n1700000000 forged line; you sent " + ex.header("authorization") + " ";
      text.append(std::size_t{3} << 20, 'e');
      return HttpAnswer::json(500, {{"error", text}});
    };
  }
  for (const char* path : {"/token", "/session", "/transcribe", "/llm", "/health"}) relay.set_handler(path, handler);
}

}  // namespace support
