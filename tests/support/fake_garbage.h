#pragma once
// Hostile modes of the fake relay: replies nested far past any sane depth, a
// speech service whose frames are such JSON, and huge error texts that carry
// line breaks and echo the request's credential.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_relay.h"

namespace support {

enum class Garbage {
  DeepJson,    // every relay path answers 200 with deeply nested JSON
  DeepFrames,  // the speech socket sends deeply nested JSON frames
  BigError,    // every relay path answers 500 with a 3 MB "error" text
  EchoError,   // every path, the account ones too, answers 400 echoing the request in 3 MB with escapes
};

// The "error" text of EchoError: the credential in lower case and bare, the body as
// sent and JSON-escaped, terminal escapes, then 3 MB of text.
std::string echo_error_text(const HttpExchange& ex);

// "[[[...]]]" nested `levels` deep (2 bytes a level: 1.5 million levels are 3 MB,
// under the client's reply cap).
std::string deep_json(std::size_t levels = 1'500'000);

// The mode's name on the command line ("deep-json", "deep-frames", "big-error", "echo-error").
std::optional<Garbage> garbage_named(std::string_view name);

void install_garbage(FakeRelay& relay, Garbage mode);

}  // namespace support
