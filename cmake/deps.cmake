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
)

add_library(orvel_deps INTERFACE)
target_link_libraries(orvel_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt ICU::uc ICU::i18n ICU::data
  PkgConfig::ORVEL_PKGS Threads::Threads)

# Optional extra pkg-config modules added by later areas (desktop, webview).
if(DEFINED ORVEL_EXTRA_PKGS)
  pkg_check_modules(ORVEL_EXTRA REQUIRED IMPORTED_TARGET ${ORVEL_EXTRA_PKGS})
  target_link_libraries(orvel_deps INTERFACE PkgConfig::ORVEL_EXTRA)
endif()
