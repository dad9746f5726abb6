#include "webshell/app.h"

#include <algorithm>

#include <fmt/format.h>

namespace webshell {

namespace {

bool pattern_matches(std::string_view pattern, std::string_view command) {
  if (!pattern.empty() && pattern.back() == '*') {
    // "bar_*" compares the prefix "bar_"; "*" leaves an empty prefix, which fits every command.
    return command.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return pattern == command;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view command) {
  for (const auto& p : patterns) {
    if (pattern_matches(p, command)) return true;
  }
  return false;
}

}  // namespace

bool AccessList::permits(std::string_view command) const {
  return any_matches(allow, command) && !any_matches(deny, command);
}

Outline::Outline(std::vector<RoundRect> all) {
  for (auto& part : all) {
    if (part.rect.width > 0 && part.rect.height > 0) parts.push_back(part);
  }
}

std::optional<Rect> Outline::bounds() const {
  if (parts.empty()) return std::nullopt;
  int left = parts[0].rect.x, top = parts[0].rect.y;
  int right = left + parts[0].rect.width, bottom = top + parts[0].rect.height;
  for (const auto& [r, radius] : parts) {
    left = std::min(left, r.x), top = std::min(top, r.y);
    right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
  }
  return Rect{left, top, right - left, bottom - top};
}

struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};

  void answer(bool ok, base::Json value) {
    // The atomic exchange lets one caller through, even when two threads answer at once.
    if (done.exchange(true)) return;
    if (sink) sink(ok, std::move(value));
  }
  ~State() { answer(false, "no answer"); }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::ok(base::Json value) const {
  if (state_) state_->answer(true, std::move(value));
}

void Responder::fail(base::Json value) const {
  if (state_) state_->answer(false, std::move(value));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

void route_invoke(const AccessList& access, const CommandHandler& handler, Invoke call) {
  if (!access.permits(call.command)) {
    call.respond.fail(fmt::format("command {} is not allowed in window {}", call.command, call.window));
    return;
  }
  // Copied first because the call is moved into the handler.
  Responder respond = call.respond;
  std::string command = call.command;
  if (!handler || !handler(std::move(call))) respond.fail(command_not_found_text(command));
}

}  // namespace webshell
