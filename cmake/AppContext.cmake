# The compiled-in application context: a build step that turns config/ and ui/
# into generated C++ in the build tree. A fault in any input fails the build.
#
# Settings left to each build (cache variables):
#   ZENTROVA_UPDATER_HOST    host (and optional port) of the update feed; the
#                            feed path is fixed. The default is a placeholder
#                            that never resolves; release builds set their own.
#   ZENTROVA_UPDATER_PUBKEY  the release-signing minisign public key, as the
#                            base64 of the whole public-key file (152
#                            characters). The default is a development key
#                            whose secret half was never kept: nothing signed
#                            with it exists, so no update verifies until a
#                            release build supplies its own key.
#   ZENTROVA_TAILNET_DNS_SUFFIX  DNS suffix of tailnet host names.
include_guard(GLOBAL)

set(ZENTROVA_UPDATER_HOST "releases.zentrova.invalid" CACHE STRING
  "Host of the update feed https://<host>/zentrova/zentrova/releases/latest/download/latest.json")
set(ZENTROVA_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUEyRjQ4OTBEQjAwNjI3OApSV1I0WWdEYmtFZ3ZxcXFxKzNVY1BJR2JtUkxoZm8wMUhRM3h0VHJmblNOVU1uK0VaMkZjM1d3Ygo="
  CACHE STRING "Release-signing minisign public key (base64 of the public-key file)")
set(ZENTROVA_TAILNET_DNS_SUFFIX ".ts.net" CACHE STRING "DNS suffix of tailnet host names")

# The system interpreter, standard library only.
find_program(ZENTROVA_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ZENTROVA_BROTLI brotli REQUIRED)

set(ZENTROVA_APP_CONTEXT_GENERATOR ${PROJECT_SOURCE_DIR}/scripts/gen-app-context.py CACHE INTERNAL "")

# zentrova_generate_app_context(<out_dir> <sources_var> [UPDATER_HOST h] [UPDATER_PUBKEY k])
# Generates the context sources into <out_dir> and sets <sources_var> to them.
# Tests call it with a key of their own.
function(zentrova_generate_app_context out_dir sources_var)
  cmake_parse_arguments(G "" "UPDATER_HOST;UPDATER_PUBKEY;TAILNET_DNS_SUFFIX" "" ${ARGN})
  if(NOT G_UPDATER_HOST)
    set(G_UPDATER_HOST ${ZENTROVA_UPDATER_HOST})
  endif()
  if(NOT G_UPDATER_PUBKEY)
    set(G_UPDATER_PUBKEY ${ZENTROVA_UPDATER_PUBKEY})
  endif()
  if(NOT G_TAILNET_DNS_SUFFIX)
    set(G_TAILNET_DNS_SUFFIX ${ZENTROVA_TAILNET_DNS_SUFFIX})
  endif()
  # A new or removed file under config/ or ui/ reconfigures, so the asset
  # table always holds exactly the files that exist.
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/config/*
    ${PROJECT_SOURCE_DIR}/ui/*)
  set(outputs ${out_dir}/app_context_generated.cpp ${out_dir}/app_context_generated.hpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${ZENTROVA_PYTHON} ${ZENTROVA_APP_CONTEXT_GENERATOR}
      --config ${PROJECT_SOURCE_DIR}/config
      --out ${out_dir}
      --brotli ${ZENTROVA_BROTLI}
      --updater-host ${G_UPDATER_HOST}
      --updater-pubkey ${G_UPDATER_PUBKEY}
      --tailnet-suffix ${G_TAILNET_DNS_SUFFIX}
    DEPENDS ${ZENTROVA_APP_CONTEXT_GENERATOR} ${inputs}
    COMMENT "Generating the application context in ${out_dir}"
    VERBATIM)
  set(${sources_var} ${outputs} PARENT_SCOPE)
endfunction()

# zentrova_app_context_library(<name> [UPDATER_HOST h] [UPDATER_PUBKEY k] [TAILNET_DNS_SUFFIX s])
# A static library of the context builder and its generated constants.
function(zentrova_app_context_library name)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated)
  zentrova_generate_app_context(${out_dir} generated ${ARGN})
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/src/context/app_context.cpp ${generated})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/src
    PRIVATE ${out_dir})
  target_link_libraries(${name}
    PUBLIC korvi::korvi platform
    PRIVATE PkgConfig::BROTLI zentrova_warnings)
endfunction()
