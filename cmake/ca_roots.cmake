# Embeds Debian's public root list into the program as the built-in trust store.
set(ORVEL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle built into the program")
if(NOT EXISTS ${ORVEL_CA_BUNDLE})
  message(FATAL_ERROR "No root list at ${ORVEL_CA_BUNDLE} (install ca-certificates)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVEL_CA_BUNDLE})
file(READ ${ORVEL_CA_BUNDLE} ORVEL_CA_PEM)
string(FIND "${ORVEL_CA_PEM}" ")ORVELCA\"" ORVEL_CA_CLASH)
if(NOT ORVEL_CA_CLASH EQUAL -1)
  message(FATAL_ERROR "The root list holds the raw-string delimiter")
endif()
set(ORVEL_CA_SOURCE ${CMAKE_BINARY_DIR}/generated/ca_roots.cpp)
file(CONFIGURE OUTPUT ${ORVEL_CA_SOURCE} CONTENT
"// Generated from ${ORVEL_CA_BUNDLE}; do not edit.
#include \"ca_roots.h\"
namespace cloud {
const std::string_view kBuiltInRootsPem = R\"ORVELCA(@ORVEL_CA_PEM@)ORVELCA\";
}
" @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/ca_roots.h CONTENT
"// Generated; do not edit.
#pragma once
#include <string_view>
namespace cloud {
extern const std::string_view kBuiltInRootsPem;
}
" @ONLY)
target_sources(orvel_lib PRIVATE ${ORVEL_CA_SOURCE})
