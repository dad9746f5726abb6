#pragma once
// The one list of terminals. Their text is flattened to one line on paste, their
// fields are never read, and on this desktop they take Ctrl+Shift+V and
// Ctrl+Shift+C for paste and copy.

#include <algorithm>
#include <string_view>

namespace platform {

// Lower-cased application names.
inline constexpr std::string_view terminal_apps[] = {
    "windowsterminal", "wt", "cmd", "powershell", "powershell_ise", "pwsh", "conhost", "openconsole",
    "wezterm", "wezterm-gui", "alacritty", "mintty", "putty", "kitty", "hyper", "tabby", "conemu",
    "conemu64", "cmder", "warp", "ghostty", "termius", "wsl", "wslhost", "bash",
    // This desktop's terminals, and the macOS ones.
    "terminal", "iterm2", "gnome-terminal", "gnome-terminal-server", "konsole", "xterm", "uxterm",
    "tilix", "xfce4-terminal", "terminator", "foot", "footclient", "urxvt", "rxvt", "rxvt-unicode",
    "st", "lxterminal", "mate-terminal", "qterminal", "terminology", "guake", "yakuake", "sakura",
    "ptyxis", "kgx", "tilda", "cool-retro-term", "contour", "blackbox", "x-terminal-emulator",
    // Wayland app ids, lower-cased, where no process name is known.
    "org.gnome.terminal", "org.gnome.console", "org.gnome.ptyxis", "org.kde.konsole", "org.kde.yakuake",
    "com.mitchellh.ghostty", "org.wezfurlong.wezterm", "com.raggesilver.blackboxterminal", "io.elementary.terminal"};

// Exact match on a lower-cased name.
inline bool is_terminal_app(std::string_view name) {
  return std::ranges::find(terminal_apps, name) != std::end(terminal_apps);
}

}  // namespace platform
