#include "platform/wayland/data_control.h"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/linux/clipboard.h"
#include "platform/wayland/client.h"
#include "platform/wayland/pipe_io.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
using linux_desktop::targets_for_type;
using linux_desktop::type_for_target;

// publish() and clear() wait this long for the echo inside a task. Their callers give run() 500 ms
// more, so the inner wait ends first and the task can still store its result.
constexpr auto kReadBound = kTransferBound;

}  // namespace

struct DataControlClipboard::State {
  std::unique_ptr<Client> client;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  wl_seat* seat = nullptr;

  // Offers announced but not yet made the selection, with their MIME types.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* current = nullptr;  // the selection now; null when empty
  std::vector<std::string> current_mimes;

  zwlr_data_control_source_v1* own_source = nullptr;
  std::vector<PasteboardItem> own_items;
  bool own_current = false;  // the selection is Orvel's own source
  bool awaiting_echo = false;

  std::atomic<std::int64_t> count{0};

  ~State() {
    // Without a client, start() failed before handing it over, and no owner thread runs that could
    // take the task.
    if (!client) return;
    (void)client->run([this] {
      for (auto& [offer, mimes] : offers) zwlr_data_control_offer_v1_destroy(offer);
      offers.clear();
      if (current) zwlr_data_control_offer_v1_destroy(current);
      if (own_source) zwlr_data_control_source_v1_destroy(own_source);
      if (device) zwlr_data_control_device_v1_destroy(device);
      if (manager) zwlr_data_control_manager_v1_destroy(manager);
      if (seat) wl_seat_destroy(seat);
      wl_display_flush(client->display());
    });
  }

  void serve(const char* mime, int fd) {
    // Closes the descriptor on leaving, also when no bytes match the MIME name; the reader takes
    // that close as the end of the data.
    Fd owned(fd);
    if (auto bytes = served_bytes(own_items, mime)) (void)write_all(owned.fd, *bytes);
  }

  void on_cancelled(zwlr_data_control_source_v1* source) {
    zwlr_data_control_source_v1_destroy(source);
    if (source != own_source) return;
    own_source = nullptr;
    own_current = false;
    // When another program takes over, this and the selection event can both add one, so compare
    // counts for a difference and not for a step of one.
    count.fetch_add(1);
  }

  void on_selection(zwlr_data_control_offer_v1* offer) {
    if (current) zwlr_data_control_offer_v1_destroy(current);
    current = offer;
    current_mimes.clear();
    if (offer) {
      auto it = offers.find(offer);
      if (it != offers.end()) {
        current_mimes = std::move(it->second);
        offers.erase(it);
      }
    }
    // After publish() own_source is set, so the echo marks the selection as own. After clear() it
    // is null, so this gives false and clear() sets the flag itself. An event that no request
    // awaits counts as foreign.
    own_current = awaiting_echo && own_source;
    awaiting_echo = false;
    count.fetch_add(1);
  }

  // Makes Orvel's items the selection, on the owner thread.
  bool publish() {
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
    if (!source) return false;
    static const zwlr_data_control_source_v1_listener listener = {
        [](void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
          static_cast<State*>(data)->serve(mime, fd);
        },
        [](void* data, zwlr_data_control_source_v1* s) { static_cast<State*>(data)->on_cancelled(s); },
    };
    zwlr_data_control_source_v1_add_listener(source, &listener, this);
    // The MIME types have to be announced before set_selection; the protocol treats a later offer
    // as an error.
    for (const auto& mime : offered_mimes(own_items)) zwlr_data_control_source_v1_offer(source, mime.c_str());
    auto* old = own_source;
    own_source = source;
    // Set before the request, since pump_until() below dispatches the event that resets it.
    // Success needs both the echo and an own_source that is still this one: a cancel during the
    // wait makes it null, and publish() returns false.
    awaiting_echo = true;
    zwlr_data_control_device_v1_set_selection(device, source);
    if (old) zwlr_data_control_source_v1_destroy(old);
    // The compositor's echo is Orvel's own change: counted before the caller reads the count.
    return client->pump_until([&] { return !awaiting_echo; }, kReadBound) && own_source == source;
  }

  void clear() {
    own_items.clear();
    // The compositor says nothing when an empty selection is set empty again.
    if (!own_source && !current) {
      own_current = true;
      return;
    }
    auto* old = own_source;
    own_source = nullptr;
    awaiting_echo = true;
    zwlr_data_control_device_v1_set_selection(device, nullptr);
    if (old) zwlr_data_control_source_v1_destroy(old);
    (void)client->pump_until([&] { return !awaiting_echo; }, kReadBound);
    own_current = true;  // Orvel's empty clipboard
  }

  // Own items go on from an own selection; after someone else's they start anew.
  void start_own_items() {
    // Example: write_items() with two items and then with one leaves three; if another program
    // copied in between, the second call leaves one.
    if (!own_current) own_items.clear();
  }

  // Needs a non-null current. It blocks the owner thread, which also runs serve(), so reading
  // Orvel's own offer this way would wait for bytes that thread cannot write; own_current keeps
  // such reads away from here.
  std::optional<Bytes> read_foreign(const std::string& mime) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(fds[0]);
    {
      // This write end must be closed before the read, or the pipe would not reach its end when
      // the other program closes its own. The flush comes first, because a request left in the
      // buffer would not start the other program writing.
      Fd write_end(fds[1]);
      zwlr_data_control_offer_v1_receive(current, mime.c_str(), write_end.fd);
      wl_display_flush(client->display());
    }
    return read_all(read_end.fd);
  }
};

base::Result<std::shared_ptr<DataControlClipboard>> DataControlClipboard::start() {
  auto state = std::make_unique<State>();
  auto client = TRY(Client::connect());
  const Global* manager = client->global(zwlr_data_control_manager_v1_interface.name);
  const Global* seat = client->global(wl_seat_interface.name);
  if (!manager) return base::fail("the compositor offers no data-control manager");
  if (!seat) return base::fail("the compositor offers no seat");
  state->manager = static_cast<zwlr_data_control_manager_v1*>(
      client->bind(*manager, &zwlr_data_control_manager_v1_interface, 2));
  state->seat = static_cast<wl_seat*>(client->bind(*seat, &wl_seat_interface, 1));
  state->device = zwlr_data_control_manager_v1_get_data_device(state->manager, state->seat);
  static const zwlr_data_control_offer_v1_listener offer_listener = {
      [](void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
        static_cast<State*>(data)->offers[offer].push_back(mime);
      },
  };
  static const zwlr_data_control_device_v1_listener device_listener = {
      [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* s = static_cast<State*>(data);
        // The MIME types follow this event at once, so the listener is attached here. The entry
        // exists even for an offer that names no type.
        s->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, s);
      },
      [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<State*>(data)->on_selection(offer);
      },
      [](void*, zwlr_data_control_device_v1*) {},
      [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        // The primary selection is not the clipboard.
        auto* s = static_cast<State*>(data);
        if (!offer) return;
        s->offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
      },
  };
  zwlr_data_control_device_v1_add_listener(state->device, &device_listener, state.get());
  // The first selection event tells what the clipboard holds now.
  if (wl_display_roundtrip(client->display()) < 0) return base::fail("the Wayland compositor closed the connection");
  state->client = std::move(client);
  state->client->start();
  return std::shared_ptr<DataControlClipboard>(new DataControlClipboard(std::move(state)));
}

DataControlClipboard::DataControlClipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}
DataControlClipboard::~DataControlClipboard() = default;

std::int64_t DataControlClipboard::change_count() { return state_->count.load(); }

std::size_t DataControlClipboard::item_count() {
  // Shared, because run() can give up while the task is still queued; a late task then writes to
  // live memory and not to a frame that has returned. The caller gets 0 in that case.
  auto n = std::make_shared<std::size_t>(0);
  (void)state_->client->run([s = state_.get(), n] {
    if (s->own_current) {
      *n = s->own_items.size();
    } else {
      *n = s->current_mimes.empty() ? 0 : 1;
    }
  });
  return *n;
}

std::vector<std::string> DataControlClipboard::item_types(std::size_t item) {
  auto out = std::make_shared<std::vector<std::string>>();
  (void)state_->client->run([s = state_.get(), item, out] {
    if (s->own_current) {
      if (item >= s->own_items.size()) return;
      for (const auto& [type, bytes] : s->own_items[item].types) out->push_back(type);
      return;
    }
    if (item != 0) return;
    for (const auto& mime : s->current_mimes) {
      auto type = type_for_target(mime);
      if (type && std::find(out->begin(), out->end(), *type) == out->end()) out->push_back(*type);
    }
  });
  return *out;
}

std::optional<Bytes> DataControlClipboard::data_for_type(std::size_t item, std::string_view type) {
  auto out = std::make_shared<std::optional<Bytes>>();
  (void)state_->client->run(
      [s = state_.get(), item, type = std::string(type), out] {
        if (s->own_current) {
          if (item >= s->own_items.size()) return;
          for (const auto& [t, bytes] : s->own_items[item].types) {
            if (t == type) *out = bytes;
          }
          return;
        }
        if (item != 0 || !s->current) return;
        // The first target that the offer has is read, and its outcome is final: a failed read
        // does not try the next.
        for (const auto& mime : targets_for_type(type)) {
          if (std::find(s->current_mimes.begin(), s->current_mimes.end(), mime) == s->current_mimes.end()) continue;
          *out = s->read_foreign(mime);
          return;
        }
        // A text under a MIME name the table does not list ("text/plain;charset=UTF-8").
        for (const auto& mime : s->current_mimes) {
          if (type_for_target(mime) != type) continue;
          *out = s->read_foreign(mime);
          return;
        }
      },
      kReadBound + 500ms);
  return *out;
}

void DataControlClipboard::clear_contents() {
  (void)state_->client->run([s = state_.get()] { s->clear(); }, kReadBound + 500ms);
}

bool DataControlClipboard::set_string(std::string_view type, std::string_view text) {
  auto ok = std::make_shared<bool>(false);
  (void)state_->client->run(
      [s = state_.get(), ok, type = std::string(type), text = Bytes(text.begin(), text.end())] {
        // Example: setting type A and then B gives one item with two types; setting A again
        // overwrites its value. Each call publishes the whole list through a new source.
        s->start_own_items();
        if (s->own_items.empty()) s->own_items.emplace_back();
        auto& types = s->own_items.front().types;
        auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
        if (it != types.end()) {
          it->second = text;
        } else {
          types.emplace_back(type, text);
        }
        *ok = s->publish();
      },
      kReadBound + 500ms);
  return *ok;
}

bool DataControlClipboard::write_items(const std::vector<PasteboardItem>& items) {
  auto ok = std::make_shared<bool>(false);
  (void)state_->client->run(
      [s = state_.get(), ok, items] {
        s->start_own_items();
        s->own_items.insert(s->own_items.end(), items.begin(), items.end());
        *ok = s->publish();
      },
      kReadBound + 500ms);
  return *ok;
}

}  // namespace platform::wayland
