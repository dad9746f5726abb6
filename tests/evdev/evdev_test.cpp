// The keyboard watcher's reader on a recorded stream: records go through a
// pipe into libevdev, and this program answers libevdev's ioctls on that pipe
// as a keyboard would, with the keys the test says the device holds. The
// resync after a SYN_DROPPED must bring the held keys back to that state.

#include "platform/wayland/evdev.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

// The pipe's read end stands for a keyboard; the keys it holds now.
struct FakeKeyboard {
  int fd = -1;
  std::bitset<KEY_CNT> held;
} fake;

void set_bits(void* arg, std::size_t len, const auto& is_set, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(arg);
  std::memset(bytes, 0, len);
  for (std::size_t i = 0; i < count && i / 8 < len; ++i) {
    if (is_set(i)) bytes[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
  }
}

int fake_ioctl(unsigned long request, void* arg) {
  auto nr = _IOC_NR(request);
  std::size_t len = _IOC_SIZE(request);
  if (_IOC_DIR(request) == _IOC_WRITE) return 0;
  if (nr == _IOC_NR(EVIOCGVERSION)) {
    *static_cast<int*>(arg) = EV_VERSION;
    return 0;
  }
  if (nr == _IOC_NR(EVIOCGID)) {
    std::memset(arg, 0, sizeof(input_id));
    return 0;
  }
  if (nr == _IOC_NR(EVIOCGNAME(0))) {
    std::string name = "Orvel recorded keyboard";
    std::size_t n = std::min(len, name.size() + 1);
    std::memcpy(arg, name.c_str(), n);
    return static_cast<int>(n);
  }
  if (nr == _IOC_NR(EVIOCGKEY(0))) {
    set_bits(
        arg, len, [](std::size_t i) { return fake.held[i]; }, KEY_CNT);
    return static_cast<int>(len);
  }
  if (nr == _IOC_NR(EVIOCGPROP(0)) || nr == _IOC_NR(EVIOCGLED(0)) || nr == _IOC_NR(EVIOCGSND(0)) ||
      nr == _IOC_NR(EVIOCGSW(0))) {
    std::memset(arg, 0, len);
    return static_cast<int>(len);
  }
  if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(0, 0)) + EV_CNT) {
    auto type = nr - _IOC_NR(EVIOCGBIT(0, 0));
    if (type == 0) {
      set_bits(
          arg, len, [](std::size_t i) { return i == EV_SYN || i == EV_KEY; }, EV_CNT);
    } else if (type == EV_KEY) {
      set_bits(
          arg, len, [](std::size_t i) { return (i >= KEY_ESC && i <= KEY_MICMUTE) || i == BTN_SIDE; }, KEY_CNT);
    } else {
      std::memset(arg, 0, len);
    }
    return static_cast<int>(len);
  }
  errno = ENOENT;  // no phys, uniq, axes or slots
  return -1;
}

}  // namespace

// libevdev asks the device through ioctl; only the fake keyboard's calls are answered here.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (fd == fake.fd && fd >= 0 && _IOC_TYPE(request) == 'E') return fake_ioctl(request, arg);
  using Real = int (*)(int, unsigned long, ...);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, arg);
}

namespace {

using platform::wayland::EvdevDecoder;
using platform::wayland::EvdevDevice;

void record(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  ASSERT_EQ(write(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
}

void key(int fd, std::uint16_t code, std::int32_t value) {
  record(fd, EV_KEY, code, value);
  record(fd, EV_SYN, SYN_REPORT, 0);
}

std::string describe(const std::vector<platform::TapEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += fmt::format("{}:{}:{:x} ", static_cast<int>(e.type), static_cast<int>(e.keycode),
                       static_cast<std::uint64_t>(e.flags));
  }
  return out;
}

TEST(EvdevResync, AfterADroppedBufferTheHeldKeysMatchTheDevice) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  fake.fd = ends[0];
  fake.held.reset();
  auto device = EvdevDevice::open(ends[0]);
  ASSERT_TRUE(device) << device.error();
  EXPECT_TRUE((*device)->has_keys());
  EvdevDecoder decoder;
  auto read = [&] {
    auto records = (*device)->read();
    EXPECT_TRUE(records) << records.error();
    std::vector<platform::TapEvent> events;
    if (records) {
      for (const auto& r : *records) decoder.decode(r, events);
    }
    return describe(events);
  };
  using platform::Key;
  using platform::KeyFlags;
  using platform::TapEventType;
  auto ev = [](TapEventType type, Key key, KeyFlags flags) {
    platform::TapEvent e;
    e.type = type;
    e.keycode = key;
    e.flags = flags;
    return e;
  };

  // Ctrl and A go down; their releases are lost in the overflow.
  key(ends[1], KEY_LEFTCTRL, 1);
  key(ends[1], KEY_A, 1);
  EXPECT_EQ(read(), describe({ev(TapEventType::FlagsChanged, Key::Control, KeyFlags::Control),
                              ev(TapEventType::KeyDown, Key::A, KeyFlags::Control)}));
  record(ends[1], EV_SYN, SYN_DROPPED, 0);
  key(ends[1], KEY_A, 0);  // in the dropped span: libevdev drops it and asks the device
  EXPECT_EQ(read(), describe({ev(TapEventType::FlagsChanged, Key::Control, KeyFlags::NoFlags),
                              ev(TapEventType::KeyUp, Key::A, KeyFlags::NoFlags)}));

  // After the resync the stream goes on as before.
  key(ends[1], KEY_B, 1);
  key(ends[1], KEY_B, 0);
  EXPECT_EQ(read(), describe({ev(TapEventType::KeyDown, Key::B, KeyFlags::NoFlags),
                              ev(TapEventType::KeyUp, Key::B, KeyFlags::NoFlags)}));

  // A press lost in a drop comes from the device's state.
  fake.held.set(KEY_LEFTSHIFT);
  record(ends[1], EV_SYN, SYN_DROPPED, 0);
  EXPECT_EQ(read(), describe({ev(TapEventType::FlagsChanged, Key::Shift, KeyFlags::Shift)}));

  close(ends[1]);
  fake.held.reset();
  device->reset();
  fake.fd = -1;
}

}  // namespace
