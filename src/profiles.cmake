# Gateway profiles: the configuration file shared with the CLI, secret
# references, remote Gateway requests and settings, and the saved-Gateway store.
add_library(zentrova_profiles STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_refs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_gateway.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_gateway_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saved_gateways.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saved_gateways_secret_service.cpp
)
target_include_directories(zentrova_profiles PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_profiles
  PUBLIC platform PkgConfig::LIBSECRET PkgConfig::GIO nlohmann_json::nlohmann_json
  PRIVATE zentrova_warnings)
