#pragma once
// Hot keys from the kernel's input devices, for sessions whose compositor gives
// apps no global keys (GNOME): a read-only watcher of /dev/input/event* that
// the person's membership of group "input" allows. It sees every key but
// swallows none, and it never logs a key. Orvel never asks for /dev/uinput.

#include <linux/input.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/event_tap.h"

struct libevdev;

namespace platform::wayland {

// Turns the kernel's key records into tap events: keys by their place on the
// keyboard (as a US keyboard names them), modifiers as flag changes, the side
// buttons as mouse 4 and 5. Autorepeat comes as another key down.
class EvdevDecoder {
 public:
  // Bytes as read from an event device: whole records of struct input_event.
  std::vector<TapEvent> decode(std::span<const std::uint8_t> bytes);
  void decode(const input_event& record, std::vector<TapEvent>& out);

 private:
  KeyFlags flags_ = KeyFlags::NoFlags;
};

// One event device read through libevdev. When the kernel's buffer overflowed
// (SYN_DROPPED), libevdev's resync adds the records that bring the keys back
// to the device's state, so a release lost in the overflow still comes.
class EvdevDevice {
 public:
  // Takes the fd (non-blocking); fails when it is no event device.
  [[nodiscard]] static base::Result<std::unique_ptr<EvdevDevice>> open(int fd);
  ~EvdevDevice();
  int fd() const { return fd_; }
  // A keyboard, or a mouse with side buttons.
  bool has_keys() const;
  // The records ready now, a resync's included; fails once the device is gone.
  [[nodiscard]] base::Result<std::vector<input_event>> read();

 private:
  EvdevDevice(libevdev* device, int fd) : device_(device), fd_(fd) {}
  libevdev* device_;
  int fd_;
};

// The key table's key at an evdev code; Key::Unknown for a code the table lacks.
Key key_for_evdev(std::uint16_t code);

class EvdevTapService final : public EventTapService {
 public:
  // Fails when no event device opens for reading.
  [[nodiscard]] base::Result<std::unique_ptr<EventTap>> create_tap(std::uint64_t event_mask,
                                                                   TapCallback callback) override;
  KeyFlags modifier_flags_state() override;

 private:
  std::atomic<std::uint64_t> flags_{0};
  friend class EvdevTap;
};

}  // namespace platform::wayland
