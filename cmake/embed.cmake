# Embeds the pages of ui/ and the packaged fonts and icons into orvel_lib, so the
# program serves them on orvel:// and fetches nothing at run time.
#
# Included from the top CMakeLists: sets up the generation. Run with -P: writes
# one source file holding one asset (ASSET_IN -> ASSET_OUT, served as ASSET_PATH).

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${ASSET_IN}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(WRITE "${ASSET_OUT}.tmp"
    "// Generated from ${ASSET_PATH}.\n"
    "#include \"webshell/assets.h\"\n"
    "namespace {\nconst unsigned char bytes[${size} + 1] = {\n${bytes}0};\n}\n"
    "extern const webshell::EmbeddedAsset orvel_asset_${ASSET_ID}{\"${ASSET_PATH}\", bytes, ${size}};\n")
  file(RENAME "${ASSET_OUT}.tmp" "${ASSET_OUT}")
  return()
endif()

set(ORVEL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(ORVEL_EMBED_DIR ${CMAKE_BINARY_DIR}/generated/assets)
file(MAKE_DIRECTORY ${ORVEL_EMBED_DIR})

# served path -> source file
file(GLOB_RECURSE ORVEL_UI_FILES CONFIGURE_DEPENDS RELATIVE ${ORVEL_UI_DIR}
  ${ORVEL_UI_DIR}/*.html ${ORVEL_UI_DIR}/*.css ${ORVEL_UI_DIR}/*.js ${ORVEL_UI_DIR}/*.png ${ORVEL_UI_DIR}/*.svg)
list(FILTER ORVEL_UI_FILES EXCLUDE REGEX "^(tests|node_modules)/")
set(ORVEL_ASSETS)
foreach(rel ${ORVEL_UI_FILES})
  list(APPEND ORVEL_ASSETS "${rel}|${ORVEL_UI_DIR}/${rel}")
endforeach()

# Fonts and icons from the npm packages that scripts/setup installs in ui/.
set(ORVEL_NPM ${ORVEL_UI_DIR}/node_modules)
set(ORVEL_PACKAGED
  "fonts/inter-variable.woff2|${ORVEL_NPM}/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2"
  "lucide/lucide.css|${ORVEL_NPM}/lucide-static/font/lucide.css"
  "lucide/lucide.woff2|${ORVEL_NPM}/lucide-static/font/lucide.woff2")
foreach(entry ${ORVEL_PACKAGED})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 1 src)
  if(EXISTS ${src})
    list(APPEND ORVEL_ASSETS "${entry}")
  else()
    message(WARNING "embed: ${src} is missing; run scripts/setup (npm ci in ui/) for the fonts and icons")
  endif()
endforeach()

# One generated source per asset, holding its bytes as orvel_asset_<id>.
set(ORVEL_ASSET_SOURCES)
function(orvel_embed id served src)
  set(out ${ORVEL_EMBED_DIR}/${id}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DASSET_IN=${src} -DASSET_OUT=${out} -DASSET_PATH=${served} -DASSET_ID=${id}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${served}" VERBATIM)
  set(ORVEL_ASSET_SOURCES ${ORVEL_ASSET_SOURCES} ${out} PARENT_SCOPE)
endfunction()

foreach(entry ${ORVEL_ASSETS})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 served)
  list(GET parts 1 src)
  string(MAKE_C_IDENTIFIER "${served}" id)
  orvel_embed(${id} ${served} ${src})
endforeach()

# Built in but never served: the application manifest and the window icon.
orvel_embed(app_manifest orvel.manifest.json ${CMAKE_SOURCE_DIR}/src/orvel.manifest.json)
orvel_embed(window_icon icons/32x32.png ${CMAKE_SOURCE_DIR}/src/icons/32x32.png)

# The index of every served asset, known at configure time.
set(index "// Generated: the table of embedded assets.\n#include \"webshell/assets.h\"\n\n")
set(table "")
foreach(entry ${ORVEL_ASSETS})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 served)
  string(MAKE_C_IDENTIFIER "${served}" id)
  string(APPEND index "extern const webshell::EmbeddedAsset orvel_asset_${id};\n")
  string(APPEND table "    &orvel_asset_${id},\n")
endforeach()
string(APPEND index "\nnamespace webshell {\nstd::span<const EmbeddedAsset* const> embedded_assets() {\n"
  "  static const EmbeddedAsset* const table[] = {\n${table}    nullptr};\n"
  "  return {table, sizeof(table) / sizeof(table[0]) - 1};\n}\n}  // namespace webshell\n")
file(CONFIGURE OUTPUT ${ORVEL_EMBED_DIR}/index.cpp CONTENT "${index}")
target_sources(orvel_lib PRIVATE ${ORVEL_ASSET_SOURCES} ${ORVEL_EMBED_DIR}/index.cpp)
