#pragma once
// The one table of terminals. Their text is flattened to one line on paste and
// their fields are never read; each row says which keystroke pastes there.

#include <algorithm>
#include <optional>
#include <string_view>

namespace platform {

enum class TerminalPaste {
  // Ctrl+Shift+V pastes the clipboard (and Ctrl+Shift+C copies).
  CtrlShiftV,
  // No default key pastes the clipboard; Shift+Insert pastes the primary
  // selection, so a paste serves the text there too.
  ShiftInsertPrimary,
};

struct Terminal {
  std::string_view name;  // lower-cased application (process) name
  TerminalPaste paste;
};

inline constexpr Terminal kTerminals[] = {
    // Other platforms' terminals, by the names their programs go by.
    {"windowsterminal", TerminalPaste::CtrlShiftV}, {"wt", TerminalPaste::CtrlShiftV},
    {"cmd", TerminalPaste::CtrlShiftV}, {"powershell", TerminalPaste::CtrlShiftV},
    {"powershell_ise", TerminalPaste::CtrlShiftV}, {"pwsh", TerminalPaste::CtrlShiftV},
    {"conhost", TerminalPaste::CtrlShiftV}, {"openconsole", TerminalPaste::CtrlShiftV},
    {"mintty", TerminalPaste::CtrlShiftV}, {"conemu", TerminalPaste::CtrlShiftV},
    {"conemu64", TerminalPaste::CtrlShiftV}, {"cmder", TerminalPaste::CtrlShiftV},
    {"wsl", TerminalPaste::CtrlShiftV}, {"wslhost", TerminalPaste::CtrlShiftV},
    {"bash", TerminalPaste::CtrlShiftV}, {"terminal", TerminalPaste::CtrlShiftV},
    {"iterm2", TerminalPaste::CtrlShiftV},
    // Terminals that run here.
    {"wezterm", TerminalPaste::CtrlShiftV}, {"wezterm-gui", TerminalPaste::CtrlShiftV},
    {"alacritty", TerminalPaste::CtrlShiftV}, {"kitty", TerminalPaste::CtrlShiftV},
    {"hyper", TerminalPaste::CtrlShiftV}, {"tabby", TerminalPaste::CtrlShiftV},
    {"warp", TerminalPaste::CtrlShiftV}, {"ghostty", TerminalPaste::CtrlShiftV},
    {"termius", TerminalPaste::CtrlShiftV}, {"gnome-terminal", TerminalPaste::CtrlShiftV},
    {"gnome-terminal-server", TerminalPaste::CtrlShiftV}, {"konsole", TerminalPaste::CtrlShiftV},
    {"tilix", TerminalPaste::CtrlShiftV}, {"xfce4-terminal", TerminalPaste::CtrlShiftV},
    {"terminator", TerminalPaste::CtrlShiftV}, {"foot", TerminalPaste::CtrlShiftV},
    {"footclient", TerminalPaste::CtrlShiftV}, {"st", TerminalPaste::CtrlShiftV},
    {"stterm", TerminalPaste::CtrlShiftV},
    {"lxterminal", TerminalPaste::CtrlShiftV}, {"mate-terminal", TerminalPaste::CtrlShiftV},
    {"qterminal", TerminalPaste::CtrlShiftV}, {"terminology", TerminalPaste::CtrlShiftV},
    {"guake", TerminalPaste::CtrlShiftV}, {"yakuake", TerminalPaste::CtrlShiftV},
    {"sakura", TerminalPaste::CtrlShiftV}, {"ptyxis", TerminalPaste::CtrlShiftV},
    {"kgx", TerminalPaste::CtrlShiftV}, {"tilda", TerminalPaste::CtrlShiftV},
    {"cool-retro-term", TerminalPaste::CtrlShiftV}, {"contour", TerminalPaste::CtrlShiftV},
    {"blackbox", TerminalPaste::CtrlShiftV}, {"x-terminal-emulator", TerminalPaste::CtrlShiftV},
    // xterm and the rxvt family bind Shift+Insert to the primary selection.
    {"xterm", TerminalPaste::ShiftInsertPrimary}, {"uxterm", TerminalPaste::ShiftInsertPrimary},
    {"koi8rxterm", TerminalPaste::ShiftInsertPrimary}, {"lxterm", TerminalPaste::ShiftInsertPrimary},
    {"urxvt", TerminalPaste::ShiftInsertPrimary}, {"urxvtd", TerminalPaste::ShiftInsertPrimary},
    {"rxvt", TerminalPaste::ShiftInsertPrimary}, {"rxvt-unicode", TerminalPaste::ShiftInsertPrimary},
    {"aterm", TerminalPaste::ShiftInsertPrimary}, {"eterm", TerminalPaste::ShiftInsertPrimary},
    {"mrxvt", TerminalPaste::ShiftInsertPrimary}, {"putty", TerminalPaste::ShiftInsertPrimary},
    // Wayland app ids, lower-cased, where no process name is known.
    {"org.gnome.terminal", TerminalPaste::CtrlShiftV}, {"org.gnome.console", TerminalPaste::CtrlShiftV},
    {"org.gnome.ptyxis", TerminalPaste::CtrlShiftV}, {"org.kde.konsole", TerminalPaste::CtrlShiftV},
    {"org.kde.yakuake", TerminalPaste::CtrlShiftV}, {"com.mitchellh.ghostty", TerminalPaste::CtrlShiftV},
    {"org.wezfurlong.wezterm", TerminalPaste::CtrlShiftV},
    {"com.raggesilver.blackboxterminal", TerminalPaste::CtrlShiftV},
    {"io.elementary.terminal", TerminalPaste::CtrlShiftV},
};

// Exact match on a lower-cased name; none for an application that is no terminal.
constexpr std::optional<TerminalPaste> terminal_paste(std::string_view name) {
  for (const auto& t : kTerminals) {
    if (t.name == name) return t.paste;
  }
  return std::nullopt;
}

inline bool is_terminal_app(std::string_view name) { return terminal_paste(name).has_value(); }

}  // namespace platform
