#include "platform/linux/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/linux/x11.h"

namespace platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCallBound = 12s;       // a whole call, foreign reads included
constexpr auto kConvertBound = 1500ms;  // one answer of another client
// Data above this size is sent by INCR, and it is also the largest piece. Exactly 262144 bytes
// still go out in a single property.
constexpr std::size_t kIncrChunk = 256 * 1024;

struct TypeTargets {
  std::string_view type;
  std::vector<std::string_view> targets;
};

// Rows pair a pasteboard type with the X targets that carry it. The first target of a non-text row
// is the one type_for_target matches when reading, so the order inside a row matters.
const std::vector<TypeTargets>& type_table() {
  static const std::vector<TypeTargets> table = {
      {kPlainTextType, {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}},
      {kConcealedType, {"x-kde-passwordManagerHint"}},
      {"public.png", {"image/png"}},
      {"public.tiff", {"image/tiff"}},
      {"public.html", {"text/html"}},
      {"public.rtf", {"text/rtf"}},
  };
  return table;
}

// These names are requests of the selection protocol, not data formats, so type_for_target drops
// them and they do not show up as clipboard types.
constexpr std::array<std::string_view, 8> kMetaTargets = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "INCR"};

bool is_text_target(std::string_view target) {
  return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
         target == "text/plain" || target.starts_with("text/plain;charset=");
}

// Latin-1 reaches only U+00FF, which UTF-8 writes as one byte or as a pair led by C2 or C3.
// Everything beyond that becomes one question mark per character, and stray continuation bytes are
// dropped.
std::string latin1_from_utf8(const Bytes& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = utf8[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // The two low bits of the lead become the top bits of the result: C3 A9 gives C0 | 29 = E9.
      out += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
    } else if (c >= 0xC0) {
      // The loop below skips the continuation bytes, so the three bytes E2 82 AC yield a single
      // question mark. A C2 or C3 that ends the input lands here too.
      out += '?';
      while (i + 1 < utf8.size() && (utf8[i + 1] & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// The inverse for the Latin-1 range. Every byte is a valid character, so this cannot fail; E9
// becomes C3 A9, and the output is at most twice as long as the input.
Bytes utf8_from_latin1(const Bytes& latin1) {
  Bytes out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> targets_for_type(std::string_view type) {
  for (const auto& row : type_table()) {
    if (row.type == type) return {row.targets.begin(), row.targets.end()};
  }
  // A type without a row is offered under its own name, and type_for_target maps it back the same
  // way, so custom types survive a round trip.
  return {std::string(type)};
}

// Returns nothing for protocol targets. Text is tested before the table because several spellings,
// including charset variants the table does not list, must collapse into the one plain text type.
std::optional<std::string> type_for_target(std::string_view target) {
  if (std::find(kMetaTargets.begin(), kMetaTargets.end(), target) != kMetaTargets.end()) return std::nullopt;
  if (is_text_target(target)) return std::string(kPlainTextType);
  for (const auto& row : type_table()) {
    if (row.type != kPlainTextType && row.targets.front() == target) return std::string(row.type);
  }
  return std::string(target);
}

// Everything below runs on the owner thread only, except the job queue and the
// change count.
struct X11Clipboard::Owner {
  // One queued call. The promise reports completion only; results travel through whatever the
  // function captured. Destroying a job that has not run breaks the promise, which wakes its
  // caller.
  struct Job {
    std::function<void(Owner&)> fn;
    std::promise<void> done;
  };
  // An outgoing transfer in pieces (INCR), waiting for the requestor to delete
  // the property each time.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    Bytes data;
    std::size_t offset = 0;
    Clock::time_point last;
  };
  // Cache of what another client offers, valid for one value of the change count. It starts at -1,
  // which the counter never equals, so the first refresh always reads.
  struct Foreign {
    std::int64_t count = -1;
    std::vector<std::string> types;
    std::map<std::string, Atom> target_of;  // type name -> the target to convert
    std::map<std::string, Bytes> data;
  };

  DisplayPtr display;
  Window window = None;
  int fixes_event = 0;
  int wake_fd = -1;
  Atom clipboard = None, targets = None, timestamp = None, multiple = None, incr = None, utf8 = None;
  Atom time_probe = None, incoming = None, atom_pair = None;
  Atom manager = None, save_targets = None, save_list = None;
  std::string name;  // the selection's name, for the log

  std::mutex jobs_mutex;
  std::deque<std::shared_ptr<Job>> jobs;
  bool stopped = false;  // under jobs_mutex
  // Atomic because change_count reads it from callers' threads without queueing a job.
  std::atomic<std::int64_t> changes{0};

  bool owned = false;
  // Server time of the last successful acquire. It answers TIMESTAMP and decides which requests
  // are too old to serve.
  Time owned_since = CurrentTime;
  std::vector<PasteboardItem> items;
  std::vector<Transfer> transfers;
  Foreign foreign;

  ~Owner() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // Checking the flag under the same lock that run uses to set it ensures no job slips into the
  // queue after its final sweep. A refused job is released here, so its caller need not wait out
  // the whole bound.
  void post(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(jobs_mutex);
      if (stopped) return;
      jobs.push_back(std::move(job));
    }
    wake();
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  // --- the loop ---
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The 500 ms limit makes the loop come round even when nothing happens, so that stale
      // transfers get dropped.
      wait_readable(Clock::now() + 500ms);
      // Draining comes before running the jobs: one posted in between leaves the descriptor
      // readable and ends the next wait at once. The other order could swallow that wake-up and
      // delay the job by up to 500 ms.
      drain_wake();
      run_jobs();
      pump();
      drop_stale_transfers();
    }
    std::deque<std::shared_ptr<Job>> left;
    {
      std::lock_guard lock(jobs_mutex);
      stopped = true;
      left.swap(jobs);
    }
    // Their callers time out; a promise dropped unfulfilled tells them sooner.
    left.clear();
    // Passing the time of our own acquisition lets the server ignore this release if somebody else
    // has taken the selection at a later time.
    if (owned) XSetSelectionOwner(display.get(), clipboard, None, owned_since);
    XSync(display.get(), False);
  }

  void wait_readable(Clock::time_point deadline) {
    // Events that Xlib has already read into its queue no longer make the socket readable, so
    // polling without this check could sleep on top of pending work.
    if (XPending(display.get()) > 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{ConnectionNumber(display.get()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::max<long>(left, 0)));
  }
  // One read resets the eventfd counter however many wakes were added. The descriptor is
  // non-blocking, so this returns immediately if there were none.
  void drain_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = read(wake_fd, &count, sizeof count);
  }
  void run_jobs() {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard lock(jobs_mutex);
        if (jobs.empty()) return;
        // The job leaves the queue before it runs, and the lock is released, so callers can post
        // while a slow foreign read is in progress.
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job->fn(*this);
      } catch (const std::exception& e) {
        base::log_line(fmt::format("clipboard: {}", e.what()));
      }
      // Fulfilled even after an exception, which has only been logged. The caller then sees a
      // finished job and whatever default its result object held.
      job->done.set_value();
    }
  }
  void pump() {
    while (XPending(display.get()) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
      dispatch(event);
    }
  }

  // Waits for an event that `wanted` picks, serving every other event meanwhile.
  template <typename Pred>
  std::optional<XEvent> wait_for(Pred wanted, Clock::time_point deadline) {
    // Only the X socket is polled here, so newly posted jobs stay queued until the current one
    // returns. Events already queued are examined before the deadline, so an answer that has
    // arrived is found even when time is up.
    while (true) {
      while (XPending(display.get()) > 0) {
        XEvent event;
        XNextEvent(display.get(), &event);
        if (wanted(event)) return event;
        dispatch(event);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pollfd fd{ConnectionNumber(display.get()), POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast truncates to whole milliseconds, so 0.4 ms left would become 0 and spin; the
      // minimum of 1 prevents that.
      poll(&fd, 1, static_cast<int>(std::max<long>(left, 1)));
    }
  }

  void dispatch(const XEvent& event) {
    // Extension events are numbered from a base the server assigns at run time, so they cannot be
    // cases of the switch.
    if (event.type == fixes_event + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      // Our own acquisitions are counted here as well, since the server reports them like any
      // other owner change.
      if (notice.selection == clipboard) changes.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) {
          // Another client has taken over. Dropping the items frees their data and makes later
          // reads go to the foreign owner.
          owned = false;
          items.clear();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  // --- owning ---
  Time server_time() {
    // Appending zero bytes leaves the property's content alone but still produces a
    // PropertyNotify, which carries the server's clock. The window must have PropertyChangeMask
    // selected for this to work; without an answer the result is CurrentTime.
    XChangeProperty(display.get(), window, time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto event = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == time_probe;
        },
        Clock::now() + kConvertBound);
    return event ? event->xproperty.time : CurrentTime;
  }

  // Takes (or takes again) the selection, so that every change is one owner
  // change that others, clipboard managers included, can see.
  bool acquire() {
    Time now = server_time();
    XSetSelectionOwner(display.get(), clipboard, window, now);
    // XSetSelectionOwner reports no failure, and the server silently ignores a request with an
    // outdated time, so ownership is confirmed by asking.
    owned = XGetSelectionOwner(display.get(), clipboard) == window;
    if (owned) owned_since = now;
    // The owner-change notice is in the queue after this round trip; counting
    // it here makes the change visible before the call returns.
    XSync(display.get(), False);
    pump();
    return owned;
  }

  // Items can be left over without ownership when an acquire failed. They are dropped then, while
  // items of a selection we still own stay, so successive writes add to one another.
  void start_own_items() {
    if (!owned) items.clear();
  }

  // --- serving ---
  struct Served {
    Atom type = None;
    Bytes data;
  };
  // Several types or items can lead to the same target, for instance two items that both hold
  // plain text. Each atom is listed once, in the order of first appearance.
  std::vector<Atom> served_targets() {
    std::vector<Atom> out;
    for (const auto& item : items) {
      for (const auto& [type, data] : item.types) {
        for (const auto& name : targets_for_type(type)) {
          Atom a = atom(display.get(), name.c_str());
          if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        }
      }
    }
    return out;
  }
  // The first item that offers the target wins, because a selection request has no way to name an
  // item. The returned type can differ from the target asked for.
  std::optional<Served> served_data(Atom target) {
    std::string name = atom_name(display.get(), target);
    for (const auto& item : items) {
      for (const auto& [type, data] : item.types) {
        auto names = targets_for_type(type);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        // This target is a marker for clipboard managers, so the fixed word is sent whatever data
        // was stored under the type.
        if (type == kConcealedType) return Served{target, to_bytes("secret")};
        // STRING means Latin-1 by convention, so the stored UTF-8 has to be converted. TEXT leaves
        // the encoding to the owner, and the reply's type announces UTF-8.
        if (type == kPlainTextType && name == "STRING") return Served{XA_STRING, to_bytes(latin1_from_utf8(data))};
        if (type == kPlainTextType && name == "TEXT") return Served{utf8, data};
        return Served{target, data};
      }
    }
    return std::nullopt;
  }

  void serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    // None is how a refusal is expressed. It stays unless answer has stored the data, and the
    // reply goes out in both cases so the requestor is not left waiting.
    reply.xselection.property = None;
    reply.xselection.time = request.time;
    // Older clients may leave the property unset; the convention is then to use the target's atom
    // as the property.
    Atom property = request.property == None ? request.target : request.property;
    // A request stamped before we took the selection was meant for the previous owner. With
    // owned_since 5000, one at 4000 is refused and one at 5000 is served; an unknown time on
    // either side is accepted.
    bool current = request.time == CurrentTime || owned_since == CurrentTime || request.time >= owned_since;
    if (request.selection == clipboard && owned && current && answer(request, property)) {
      reply.xselection.property = property;
    }
    XSendEvent(display.get(), request.requestor, False, NoEventMask, &reply);
    XFlush(display.get());
  }

  bool answer(const XSelectionRequestEvent& request, Atom property) {
    Display* d = display.get();
    if (request.target == targets) {
      std::vector<Atom> list = {targets, timestamp, multiple};
      auto data = served_targets();
      list.insert(list.end(), data.begin(), data.end());
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (request.target == timestamp) {
      long stamp = static_cast<long>(owned_since);
      XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      return true;
    }
    if (request.target == multiple) return answer_multiple(request, property);
    auto served = served_data(request.target);
    if (!served) return false;
    if (served->data.size() > kIncrChunk) {
      XSelectInput(d, request.requestor, PropertyChangeMask);
      long size = static_cast<long>(served->data.size());
      XChangeProperty(d, request.requestor, property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers.push_back({request.requestor, property, served->type, std::move(served->data), 0, Clock::now()});
      return true;
    }
    XChangeProperty(d, request.requestor, property, served->type, 8, PropModeReplace, served->data.data(),
                    static_cast<int>(served->data.size()));
    return true;
  }

  // MULTIPLE, as clipboard managers convert a whole save in one request: the
  // property holds (target, property) pairs; a pair that cannot be served gets
  // None for its property, and the list is written back.
  bool answer_multiple(const XSelectionRequestEvent& request, Atom property) {
    Display* d = display.get();
    auto pairs = get_property(d, request.requestor, property);
    if (!pairs || pairs->format != 32 || pairs->items < 2) return false;
    std::vector<long> list(pairs->items);
    std::memcpy(list.data(), pairs->data.data(), list.size() * sizeof(long));
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      XSelectionRequestEvent one = request;
      one.target = static_cast<Atom>(list[i]);
      const Atom into = static_cast<Atom>(list[i + 1]);
      if (one.target == multiple || into == None || !answer(one, into)) list[i + 1] = static_cast<long>(None);
    }
    XChangeProperty(d, request.requestor, property, pairs->type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }

  // Sends the next piece after the requestor deleted the previous one. For 614400 bytes, the
  // header's deletion brings 262144 bytes, the next two bring 262144 and 90112, and the fourth
  // brings the empty piece that marks the end.
  void continue_transfer(const XPropertyEvent& event) {
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers.end()) return;
    std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
    XChangeProperty(display.get(), it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data.data() + it->offset, static_cast<int>(n));
    it->offset += n;
    it->last = Clock::now();
    // The piece of length zero ends the transfer.
    if (n == 0) {
      Window requestor = it->requestor;
      transfers.erase(it);
      // The event mask covers the whole window, so it may be cleared only when no other transfer
      // to the same window still depends on it.
      bool more = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == requestor; });
      if (!more) XSelectInput(display.get(), requestor, NoEventMask);
    }
    XFlush(display.get());
    take_error(display.get());
  }

  void drop_stale_transfers() {
    auto now = Clock::now();
    // A requestor that quits or hangs stops deleting the property, and its entry would hold a copy
    // of the data forever. The ten seconds count from the last piece, not from the start.
    std::erase_if(transfers, [&](const Transfer& t) { return now - t.last > 10s; });
  }

  // --- at exit ---
  void hand_over() {
    if (!owned || items.empty()) return;
    Display* d = display.get();
    std::size_t bytes = 0;
    for (const auto& item : items) {
      for (const auto& [type, data] : item.types) bytes += data.size();
    }
    if (XGetSelectionOwner(d, manager) == None) {
      // A clipboard tool may still have copied it; Orvel cannot see that.
      base::log_line(fmt::format(
          "clipboard: no clipboard manager owns CLIPBOARD_MANAGER; the {} bytes Orvel holds on the {} were handed to none",
          bytes, name));
      return;
    }
    auto list = served_targets();
    XChangeProperty(d, window, save_list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
    XConvertSelection(d, manager, save_targets, save_list, window, server_time());
    // The manager reads every target from us meanwhile; wait_for serves it.
    auto done = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == manager;
        },
        Clock::now() + 3s);
    if (done && done->xselection.property != None) {
      base::log_line(fmt::format("clipboard: handed the {} to the clipboard manager", name));
    } else {
      base::log_line(fmt::format("clipboard: the clipboard manager did not take the {} ({} bytes)", name, bytes));
    }
  }

  // --- reading another owner's clipboard ---
  std::optional<Property> convert(Atom target) {
    Display* d = display.get();
    // Whatever an earlier, abandoned conversion left in the property must not be taken for this
    // answer.
    XDeleteProperty(d, window, incoming);
    XConvertSelection(d, clipboard, target, incoming, window, CurrentTime);
    auto notify = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard;
        },
        Clock::now() + kConvertBound);
    if (!notify || notify->xselection.property == None) return std::nullopt;
    auto first = get_property(d, window, incoming, AnyPropertyType, true);
    if (!first || first->type != incr) return first;
    // Deleting the INCR header asked for the first piece.
    Property whole;
    while (true) {
      auto piece_ready = wait_for(
          [&](const XEvent& e) {
            // Our own deletion of each piece also raises a PropertyNotify on this window, so the
            // state has to be checked to pick out new data.
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == incoming &&
                   e.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kConvertBound);
      if (!piece_ready) return std::nullopt;
      auto piece = get_property(d, window, incoming, AnyPropertyType, true);
      if (!piece) return std::nullopt;
      if (piece->data.empty()) return whole;
      whole.type = piece->type;
      whole.format = piece->format;
      whole.data.insert(whole.data.end(), piece->data.begin(), piece->data.end());
      whole.items += piece->items;
    }
  }

  void refresh_foreign() {
    // The count is taken before the reads, which dispatch events and may raise it. A change that
    // arrives halfway then makes the next call read again instead of keeping a mixed result.
    std::int64_t count = changes.load();
    if (foreign.count == count) return;
    foreign = Foreign{};
    foreign.count = count;
    if (XGetSelectionOwner(display.get(), clipboard) == None) return;
    auto list = convert(targets);
    // The items are read as atoms below, which holds only for format 32.
    if (!list || list->format != 32) return;
    const auto* atoms = reinterpret_cast<const Atom*>(list->data.data());
    std::vector<std::string> text_targets;
    for (std::size_t i = 0; i < list->items; ++i) {
      std::string name = atom_name(display.get(), atoms[i]);
      auto type = type_for_target(name);
      if (!type) continue;
      if (*type == kPlainTextType) text_targets.push_back(name);
      // An owner listing UTF8_STRING and STRING offers one type twice; only the first adds an
      // entry to the types.
      if (foreign.target_of.count(*type)) continue;
      foreign.types.push_back(*type);
      foreign.target_of[*type] = atoms[i];
    }
    // Text is read through the richest text target offered.
    for (const char* best : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}) {
      if (std::find(text_targets.begin(), text_targets.end(), best) != text_targets.end()) {
        // Until here the map holds the text target listed first. If the owner lists STRING before
        // UTF8_STRING, this switches to the latter, so characters outside Latin-1 are kept.
        foreign.target_of[std::string(kPlainTextType)] = atom(display.get(), best);
        break;
      }
    }
  }

  std::optional<Bytes> foreign_data(const std::string& type) {
    refresh_foreign();
    if (auto cached = foreign.data.find(type); cached != foreign.data.end()) return cached->second;
    auto target = foreign.target_of.find(type);
    if (target == foreign.target_of.end()) return std::nullopt;
    auto prop = convert(target->second);
    if (!prop) return std::nullopt;
    Bytes data = std::move(prop->data);
    // The decision rests on the type of the reply, not on the target, since an owner may answer
    // TEXT with Latin-1.
    if (type == kPlainTextType && prop->type == XA_STRING) data = utf8_from_latin1(data);
    // Only successful reads are cached, so a type that timed out is tried again on the next call.
    foreign.data[type] = data;
    return data;
  }
};

// Sets up the connection, window and atoms on the calling thread. The owner thread starts only in
// the constructor at the end, so nothing here needs a lock and any failure returns before a thread
// exists.
base::Result<std::shared_ptr<X11Clipboard>> X11Clipboard::start(const char* selection) {
  auto owner = std::make_unique<Owner>();
  owner->display = TRY(open_display());
  Display* d = owner->display.get();
  int error_base = 0;
  if (!XFixesQueryExtension(d, &owner->fixes_event, &error_base)) return base::fail("the X server lacks XFixes");
  owner->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (owner->wake_fd < 0) return base::fail("clipboard: no eventfd");
  XSetWindowAttributes attributes{};
  // Both server_time and the piecewise reads in convert wait for property events on this window.
  attributes.event_mask = PropertyChangeMask;
  owner->window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attributes);
  owner->clipboard = atom(d, selection);
  owner->name = selection == std::string_view("CLIPBOARD") ? "clipboard" : "primary selection";
  owner->manager = atom(d, "CLIPBOARD_MANAGER");
  owner->save_targets = atom(d, "SAVE_TARGETS");
  owner->save_list = atom(d, "_ORVEL_SAVE_TARGETS");
  owner->targets = atom(d, "TARGETS");
  owner->timestamp = atom(d, "TIMESTAMP");
  owner->multiple = atom(d, "MULTIPLE");
  owner->incr = atom(d, "INCR");
  owner->utf8 = atom(d, "UTF8_STRING");
  owner->time_probe = atom(d, "_ORVEL_TIME");
  // Each of the two selections gets its own property for incoming data.
  owner->incoming = atom(d, selection == std::string_view("CLIPBOARD") ? "_ORVEL_CLIPBOARD" : "_ORVEL_PRIMARY");
  XFixesSelectSelectionInput(d, owner->window, owner->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(owner)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {
  thread_ = std::jthread([owner = owner_.get()](std::stop_token stop) {
    try {
      owner->run(stop);
    } catch (const std::exception& e) {
      base::log_line(fmt::format("clipboard thread ended: {}", e.what()));
    }
  });
}

// The stop is requested before the wake so that the woken loop sees it. Joining here matters
// because the thread works on owner_ through a raw pointer.
X11Clipboard::~X11Clipboard() {
  thread_.request_stop();
  owner_->wake();
  if (thread_.joinable()) thread_.join();
}

// Returns true once the task has finished, false if it timed out or was dropped. A timed-out task
// may still run later, so it must own everything it touches; callers therefore capture shared
// results and copies. Calling this from a task would make the owner thread wait for itself until
// the bound expires.
bool X11Clipboard::run_on_owner(std::function<void(Owner&)> task) {
  auto job = std::make_shared<Owner::Job>();
  job->fn = std::move(task);
  auto done = job->done.get_future();
  owner_->post(job);
  // Without this, the local reference would keep the promise of a refused or dropped job alive,
  // and the wait would last the full 12 seconds.
  job.reset();
  if (done.wait_for(kCallBound) != std::future_status::ready) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // dropped when the thread stopped
  }
}

std::int64_t X11Clipboard::change_count() { return owner_->changes.load(); }

// A foreign selection has no notion of several items, so it counts as one when it offers any type
// and as none otherwise. A failed call also gives 0.
std::size_t X11Clipboard::item_count() {
  auto count = std::make_shared<std::size_t>(0);
  run_on_owner([count](Owner& o) {
    if (o.owned) {
      *count = o.items.size();
      return;
    }
    o.refresh_foreign();
    *count = o.foreign.types.empty() ? 0 : 1;
  });
  return *count;
}

std::vector<std::string> X11Clipboard::item_types(std::size_t item) {
  auto types = std::make_shared<std::vector<std::string>>();
  run_on_owner([types, item](Owner& o) {
    if (o.owned) {
      if (item < o.items.size()) {
        for (const auto& [type, data] : o.items[item].types) types->push_back(type);
      }
      return;
    }
    o.refresh_foreign();
    if (item == 0) *types = o.foreign.types;
  });
  return *types;
}

// The type is copied into a string because the view may dangle if the job outlives this call. For
// a foreign owner only item 0 exists, and the first request for a type may wait on that client.
std::optional<Bytes> X11Clipboard::data_for_type(std::size_t item, std::string_view type) {
  auto out = std::make_shared<std::optional<Bytes>>();
  run_on_owner([out, item, type = std::string(type)](Owner& o) {
    if (o.owned) {
      if (item >= o.items.size()) return;
      for (const auto& [name, data] : o.items[item].types) {
        if (name == type) {
          *out = data;
          return;
        }
      }
      return;
    }
    if (item == 0) *out = o.foreign_data(type);
  });
  return std::move(*out);
}

void X11Clipboard::clear_contents() {
  // An owned, empty clipboard: nothing for a clipboard manager to bring back
  // between this and the write that usually follows.
  run_on_owner([](Owner& o) {
    o.items.clear();
    o.acquire();
  });
}

// Writes into the first item, creating it if needed, and replaces data already held under the same
// type. Calls with different types thus build up one item, and each successful acquire is a
// separate change.
bool X11Clipboard::set_string(std::string_view type, std::string_view text) {
  auto ok = std::make_shared<bool>(false);
  run_on_owner([ok, type = std::string(type), text = to_bytes(text)](Owner& o) {
    o.start_own_items();
    if (o.items.empty()) o.items.emplace_back();
    auto& types = o.items.front().types;
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
    if (it != types.end()) {
      it->second = text;
    } else {
      types.emplace_back(type, text);
    }
    *ok = o.acquire();
  });
  return *ok;
}

void X11Clipboard::hand_over() {
  // Only the clipboard has a manager to take it.
  run_on_owner([](Owner& o) {
    if (o.name == "clipboard") o.hand_over();
  });
}

// Appends to what we already own instead of replacing it: two items followed by one more make
// three. Callers wanting a fresh start call clear_contents first.
bool X11Clipboard::write_items(const std::vector<PasteboardItem>& items) {
  auto ok = std::make_shared<bool>(false);
  run_on_owner([ok, items](Owner& o) {
    o.start_own_items();
    o.items.insert(o.items.end(), items.begin(), items.end());
    *ok = o.acquire();
  });
  return *ok;
}

}  // namespace platform::linux_desktop
