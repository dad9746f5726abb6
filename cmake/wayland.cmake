# Client code for the vendored Wayland protocols (third_party/wayland-protocols),
# made by wayland-scanner at build time and compiled into the linux backend.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(ORVEL_WAYLAND_GEN ${CMAKE_BINARY_DIR}/generated/wayland)
file(MAKE_DIRECTORY ${ORVEL_WAYLAND_GEN})
set(ORVEL_WAYLAND_PROTOCOL_SOURCES)
foreach(name wlr-data-control-unstable-v1 virtual-keyboard-unstable-v1 wlr-foreign-toplevel-management-unstable-v1)
  set(xml ${CMAKE_SOURCE_DIR}/third_party/wayland-protocols/${name}.xml)
  add_custom_command(
    OUTPUT ${ORVEL_WAYLAND_GEN}/${name}-client-protocol.h ${ORVEL_WAYLAND_GEN}/${name}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${ORVEL_WAYLAND_GEN}/${name}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${ORVEL_WAYLAND_GEN}/${name}-protocol.c
    DEPENDS ${xml} VERBATIM)
  list(APPEND ORVEL_WAYLAND_PROTOCOL_SOURCES ${ORVEL_WAYLAND_GEN}/${name}-client-protocol.h
    ${ORVEL_WAYLAND_GEN}/${name}-protocol.c)
endforeach()
target_sources(orvel_platform_linux PRIVATE ${ORVEL_WAYLAND_PROTOCOL_SOURCES})
target_include_directories(orvel_platform_linux PRIVATE ${ORVEL_WAYLAND_GEN})
