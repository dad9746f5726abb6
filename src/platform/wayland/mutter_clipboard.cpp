#include "platform/wayland/mutter_clipboard.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/linux/clipboard.h"
#include "platform/wayland/pipe_io.h"

namespace platform::wayland {
namespace {

using linux_desktop::targets_for_type;
using linux_desktop::type_for_target;

constexpr const char* kBusName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 2000;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return text;
}

// mutter sends the list as "(as)"; a plain "as" is read the same way.
std::vector<std::string> mime_list(GVariant* options) {
  std::vector<std::string> out;
  GVariant* value = g_variant_lookup_value(options, "mime-types", nullptr);
  if (!value) return out;
  GVariant* list = value;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(as)"))) list = g_variant_get_child_value(value, 0);
  if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** names = g_variant_get_strv(list, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(names[i]);
    g_free(names);
  }
  if (list != value) g_variant_unref(list);
  g_variant_unref(value);
  return out;
}

}  // namespace

struct MutterClipboard::State {
  GDBusConnection* bus = nullptr;
  std::string session;  // object path
  GMainContext* context = nullptr;
  guint subscription = 0;
  std::jthread worker;  // dispatches mutter's signals

  std::mutex ops;  // one caller's write, and its echo, at a time

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PasteboardItem> own_items;
  bool own_current = false;  // the selection is this session's own
  std::vector<std::string> current_mimes;  // someone else's selection; empty when the clipboard is
  std::uint64_t echoes = 0;  // owner changes that named this session the owner
  std::uint64_t flushes = 0;
  std::uint64_t served = 0;  // transfers answered with data
  bool closed = false;
  std::atomic<std::int64_t> count{0};

  ~State() {
    worker = {};
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) {
      // mutter ends the session with this connection.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (context) g_main_context_unref(context);
  }

  GVariant* call(const char* method, GVariant* args, const GVariantType* reply_type, GUnixFDList** fds_out,
                 std::string* error_out) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kBusName, session.c_str(), kSessionInterface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, fds_out, nullptr, &error);
    if (!reply) {
      std::string text = error_text(error);
      // A caller that takes the error reports it itself.
      if (error_out) {
        *error_out = text;
      } else {
        base::log_line(fmt::format("desktop: GNOME clipboard: {} failed: {}", method, text));
      }
    }
    return reply;
  }

  // The fd of a reply "(h)"; -1 when there is none.
  static int reply_fd(GVariant* reply, GUnixFDList* fds) {
    int fd = -1;
    if (reply && fds) {
      gint32 handle = -1;
      g_variant_get(reply, "(h)", &handle);
      fd = g_unix_fd_list_get(fds, handle, nullptr);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    return fd;
  }

  void on_owner_changed(GVariant* params) {
    GVariant* options = g_variant_get_child_value(params, 0);
    gboolean ours = FALSE;
    g_variant_lookup(options, "session-is-owner", "b", &ours);
    auto mimes = mime_list(options);
    g_variant_unref(options);
    std::lock_guard lock(mutex);
    own_current = ours;
    current_mimes = ours ? std::vector<std::string>{} : std::move(mimes);
    if (ours) ++echoes;
    count.fetch_add(1);
    changed.notify_all();
  }

  void on_transfer(GVariant* params) {
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &mime, &serial);
    std::optional<Bytes> bytes;
    {
      std::lock_guard lock(mutex);
      bytes = served_bytes(own_items, mime);
      if (!bytes && own_items.empty()) bytes = served_bytes({PasteboardItem{{{std::string(kConcealedType), {}}}}}, mime);
    }
    bool ok = false;
    {
      // Taken and closed even with nothing to give: mutter ends the reader's
      // pipe only then, and otherwise it waits for its own time-out.
      GUnixFDList* fds = nullptr;
      GVariant* reply = call("SelectionWrite", g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"), &fds, nullptr);
      Fd out(reply_fd(reply, fds));
      ok = bytes && out.fd >= 0 && write_all(out.fd, *bytes);
    }
    if (ok) {
      std::lock_guard lock(mutex);
      ++served;
      changed.notify_all();
    }
    // Closed first: the reader sees the end of the data before the result.
    if (GVariant* done = call("SelectionWriteDone", g_variant_new("(ub)", serial, ok ? TRUE : FALSE), nullptr,
                              nullptr, nullptr)) {
      g_variant_unref(done);
    }
  }

  void on_closed() {
    std::lock_guard lock(mutex);
    if (!closed) base::log_line("desktop: GNOME clipboard: mutter closed the session; the clipboard is not reached");
    closed = true;
    own_current = false;
    current_mimes.clear();
    count.fetch_add(1);
    changed.notify_all();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string_view name = signal;
    if (name == "SelectionOwnerChanged") s->on_owner_changed(params);
    if (name == "SelectionTransfer") s->on_transfer(params);
    if (name == "Closed") s->on_closed();
  }

  // Returns once the worker has handled every signal that came before this call.
  void flush() {
    std::uint64_t want = 0;
    {
      std::lock_guard lock(mutex);
      want = flushes + 1;
    }
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<State*>(data);
          std::lock_guard lock(s->mutex);
          ++s->flushes;
          s->changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kTransferBound, [&] { return flushes >= want; });
  }

  // Makes Orvel's items the selection and waits for mutter's echo, so the
  // caller's next count already holds this change.
  bool publish() {
    std::vector<std::string> mimes;
    std::uint64_t want = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      mimes = offered_mimes(own_items);
      // mutter refuses an empty list, and no list at all would let it put its
      // saved copy of the last text back: an empty clipboard offers only the
      // concealed type.
      if (mimes.empty()) mimes = targets_for_type(kConcealedType);
      want = echoes + 1;
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& mime : mimes) g_variant_builder_add(&list, "s", mime.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&list));
    GVariant* reply = call("SetSelection", g_variant_new("(a{sv})", &options), nullptr, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kTransferBound, [&] { return echoes >= want || closed; }) && !closed &&
           own_current;
  }

  // Own items go on from an own selection; after someone else's they start anew.
  void start_own_items() {
    std::lock_guard lock(mutex);
    if (!own_current) own_items.clear();
  }

  // mutter ends a read a little after its last byte and refuses the next one
  // meanwhile ("Tried to read in parallel"): the types of one snapshot are
  // read one after another, so that refusal is waited out.
  std::optional<Bytes> read_foreign(const std::string& mime) {
    auto deadline = std::chrono::steady_clock::now() + kTransferBound;
    for (;;) {
      GUnixFDList* fds = nullptr;
      std::string failed;
      GVariant* reply =
          call("SelectionRead", g_variant_new("(s)", mime.c_str()), G_VARIANT_TYPE("(h)"), &fds, &failed);
      if (reply) {
        Fd in(reply_fd(reply, fds));
        if (in.fd < 0) return std::nullopt;
        return read_all(in.fd);
      }
      bool busy = failed.find("LimitsExceeded") != std::string::npos;
      if (!busy || std::chrono::steady_clock::now() >= deadline) {
        base::log_line(fmt::format("desktop: GNOME clipboard: reading {} failed: {}", mime, failed));
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

base::Result<std::shared_ptr<MutterClipboard>> MutterClipboard::start() {
  auto state = std::make_unique<State>();
  GError* error = nullptr;
  // A connection of its own: closing it ends the session, and a crash leaves none.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return base::fail(fmt::format("no session bus: {}", error_text(error)));
  state->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!state->bus) return base::fail(fmt::format("no session bus: {}", error_text(error)));
  GVariant* made = g_dbus_connection_call_sync(state->bus, kBusName, "/org/gnome/Mutter/RemoteDesktop", kBusName,
                                               "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!made) return base::fail(fmt::format("no remote-desktop session: {}", error_text(error)));
  const gchar* path = nullptr;
  g_variant_get(made, "(&o)", &path);
  state->session = path;
  g_variant_unref(made);

  // Signals are dispatched on the context current where they are subscribed.
  state->context = g_main_context_new();
  g_main_context_push_thread_default(state->context);
  state->subscription = g_dbus_connection_signal_subscribe(state->bus, kBusName, kSessionInterface, nullptr,
                                                           state->session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &State::on_signal, state.get(), nullptr);
  g_main_context_pop_thread_default(state->context);
  state->worker = std::jthread([context = state->context](std::stop_token stop) {
    g_main_context_push_thread_default(context);
    std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
    while (!stop.stop_requested()) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  });

  std::string failed;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  GVariant* enabled = state->call("EnableClipboard", g_variant_new("(a{sv})", &none), nullptr, nullptr, &failed);
  if (!enabled) return base::fail(fmt::format("the session gives no clipboard: {}", failed));
  g_variant_unref(enabled);
  // mutter names the present owner as the clipboard is enabled.
  state->flush();
  return std::shared_ptr<MutterClipboard>(new MutterClipboard(std::move(state)));
}

MutterClipboard::MutterClipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}
MutterClipboard::~MutterClipboard() = default;

std::int64_t MutterClipboard::change_count() { return state_->count.load(); }

std::size_t MutterClipboard::item_count() {
  std::lock_guard lock(state_->mutex);
  if (state_->own_current) return state_->own_items.size();
  return state_->current_mimes.empty() ? 0 : 1;
}

std::vector<std::string> MutterClipboard::item_types(std::size_t item) {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  if (state_->own_current) {
    if (item < state_->own_items.size()) {
      for (const auto& [type, bytes] : state_->own_items[item].types) out.push_back(type);
    }
    return out;
  }
  if (item != 0) return out;
  for (const auto& mime : state_->current_mimes) {
    auto type = type_for_target(mime);
    if (type && std::find(out.begin(), out.end(), *type) == out.end()) out.push_back(*type);
  }
  return out;
}

std::optional<Bytes> MutterClipboard::data_for_type(std::size_t item, std::string_view type) {
  std::string mime;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->own_current) {
      if (item >= state_->own_items.size()) return std::nullopt;
      for (const auto& [t, bytes] : state_->own_items[item].types) {
        if (t == type) return bytes;
      }
      return std::nullopt;
    }
    if (item != 0) return std::nullopt;
    const auto& offered = state_->current_mimes;
    for (const auto& m : targets_for_type(type)) {
      if (std::find(offered.begin(), offered.end(), m) != offered.end()) {
        mime = m;
        break;
      }
    }
    // A text under a MIME name the table does not list ("text/plain;charset=UTF-8").
    for (auto it = offered.begin(); mime.empty() && it != offered.end(); ++it) {
      if (type_for_target(*it) == type) mime = *it;
    }
  }
  if (mime.empty()) return std::nullopt;
  return state_->read_foreign(mime);
}

void MutterClipboard::clear_contents() {
  std::lock_guard ops(state_->ops);
  {
    std::lock_guard lock(state_->mutex);
    state_->own_items.clear();
  }
  (void)state_->publish();
}

bool MutterClipboard::set_string(std::string_view type, std::string_view text) {
  std::lock_guard ops(state_->ops);
  state_->start_own_items();
  {
    std::lock_guard lock(state_->mutex);
    auto& items = state_->own_items;
    if (items.empty()) items.emplace_back();
    auto& types = items.front().types;
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
    if (it != types.end()) {
      it->second = Bytes(text.begin(), text.end());
    } else {
      types.emplace_back(std::string(type), Bytes(text.begin(), text.end()));
    }
  }
  return state_->publish();
}

bool MutterClipboard::write_items(const std::vector<PasteboardItem>& items) {
  std::lock_guard ops(state_->ops);
  state_->start_own_items();
  {
    std::lock_guard lock(state_->mutex);
    state_->own_items.insert(state_->own_items.end(), items.begin(), items.end());
  }
  return state_->publish();
}

std::uint64_t MutterClipboard::served_count() {
  std::lock_guard lock(state_->mutex);
  return state_->served;
}

bool MutterClipboard::wait_served(std::uint64_t past, std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->served > past || state_->closed; }) &&
         state_->served > past;
}

}  // namespace platform::wayland
