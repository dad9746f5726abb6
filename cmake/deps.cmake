# The outside libraries, gathered behind interface targets by layer:
#   orvel_deps          what every module may use (the core library links it PUBLIC)
#   orvel_platform_deps X11, Wayland, AT-SPI, PulseAudio, libsecret: only the linux backend
#   orvel_webshell_deps GTK, WebKitGTK, dbusmenu (the tray menu), X11 and XInput (the bar's pointer):
#                       only the webshell's GTK backend
# The last two are linked PRIVATE, so no other file gets their include paths.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(ORVEL_CORE_PKGS REQUIRED IMPORTED_TARGET
  sqlite3
  libcurl
  openssl
  soxr
  libsodium
)
pkg_check_modules(ORVEL_PLATFORM_PKGS REQUIRED IMPORTED_TARGET
  libsecret-1
  libpulse
  x11
  xfixes
  xtst
  xi
  xrandr
  atspi-2
  gio-unix-2.0
  wayland-client
  xkbcommon
  libevdev
)
pkg_check_modules(ORVEL_WEBSHELL_PKGS REQUIRED IMPORTED_TARGET
  gtk+-3.0
  webkit2gtk-4.1
  dbusmenu-glib-0.4
  gtk-layer-shell-0
  x11
  xi
)

add_library(orvel_deps INTERFACE)
target_link_libraries(orvel_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt ICU::uc ICU::i18n ICU::data
  PkgConfig::ORVEL_CORE_PKGS Boost::boost Threads::Threads)

# Asio and Beast are compiled once, in src/stream/asio_beast.cpp, not in every file
# that includes them.
target_compile_definitions(orvel_deps INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

add_library(orvel_platform_deps INTERFACE)
target_link_libraries(orvel_platform_deps INTERFACE PkgConfig::ORVEL_PLATFORM_PKGS)

add_library(orvel_webshell_deps INTERFACE)
target_link_libraries(orvel_webshell_deps INTERFACE PkgConfig::ORVEL_WEBSHELL_PKGS)
