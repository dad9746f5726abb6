# Every outside library the core links, gathered behind one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(ORVEL_PKGS REQUIRED IMPORTED_TARGET
  libsecret-1
  sqlite3
  libcurl
  openssl
  soxr
  libsodium
  libpulse
  gtk+-3.0
  webkit2gtk-4.1
  ayatana-appindicator3-0.1
  x11
  xfixes
  xtst
  xi
  xrandr
  atspi-2
)

add_library(orvel_deps INTERFACE)
target_link_libraries(orvel_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt ICU::uc ICU::i18n ICU::data
  PkgConfig::ORVEL_PKGS Threads::Threads)

find_package(Boost 1.74 REQUIRED)
target_link_libraries(orvel_deps INTERFACE Boost::boost)
