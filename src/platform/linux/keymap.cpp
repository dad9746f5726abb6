#include "platform/linux/keymap.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/keys.h"

namespace platform::linux_desktop {
namespace {

struct KeyRow {
  std::uint16_t mac;
  unsigned long keysym;
};

// The first row of a code is the keysym it is posted as.
constexpr KeyRow kKeys[] = {
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
    {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
    {31, XK_o}, {32, XK_u}, {34, XK_i}, {35, XK_p}, {37, XK_l}, {38, XK_j}, {40, XK_k}, {45, XK_n},
    {46, XK_m}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {23, XK_5}, {22, XK_6}, {26, XK_7},
    {28, XK_8}, {25, XK_9}, {29, XK_0}, {24, XK_equal}, {27, XK_minus}, {30, XK_bracketright},
    {33, XK_bracketleft}, {39, XK_apostrophe}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {47, XK_period}, {50, XK_grave}, {36, XK_Return}, {76, XK_KP_Enter}, {48, XK_Tab},
    {48, XK_ISO_Left_Tab}, {49, XK_space}, {51, XK_BackSpace}, {53, XK_Escape}, {117, XK_Delete},
    {114, XK_Insert}, {115, XK_Home}, {119, XK_End}, {116, XK_Prior}, {121, XK_Next}, {123, XK_Left},
    {124, XK_Right}, {125, XK_Down}, {126, XK_Up}, {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4},
    {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11},
    {111, XK_F12}, {105, XK_F13}, {107, XK_F14}, {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18},
    {80, XK_F19}, {90, XK_F20}, {55, XK_Super_L}, {54, XK_Super_R}, {56, XK_Shift_L}, {60, XK_Shift_R},
    {57, XK_Caps_Lock}, {58, XK_Alt_L}, {61, XK_Alt_R}, {61, XK_ISO_Level3_Shift}, {58, XK_Meta_L},
    {61, XK_Meta_R}, {59, XK_Control_L}, {62, XK_Control_R},
};

}  // namespace

std::uint16_t mac_key_for_keysym(unsigned long keysym) {
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& row : kKeys) {
    if (row.keysym == keysym) return row.mac;
  }
  return kNoMacKey;
}

std::optional<unsigned long> keysym_for_mac_key(std::uint16_t code) {
  for (const auto& row : kKeys) {
    if (row.mac == code) return row.keysym;
  }
  return std::nullopt;
}

std::uint64_t modifier_flag_for_mac_key(std::uint16_t code) {
  switch (code) {
    case 54:
    case 55: return kFlagCommand;
    case 56:
    case 60: return kFlagShift;
    case 58:
    case 61: return kFlagAlternate;
    case 59:
    case 62: return kFlagControl;
    default: return 0;
  }
}

std::uint64_t flags_for_x_state(unsigned int state) {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= kFlagShift;
  if (state & ControlMask) flags |= kFlagControl;
  if (state & (Mod1Mask | Mod5Mask)) flags |= kFlagAlternate;
  if (state & Mod4Mask) flags |= kFlagCommand;
  return flags;
}

}  // namespace platform::linux_desktop
