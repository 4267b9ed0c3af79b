# Gateway discovery by mDNS: reading resolved services into listed Gateways.
add_library(zentrova_discovery STATIC
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery_avahi.cpp)
target_include_directories(zentrova_discovery PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_discovery
  PUBLIC platform zentrova_profiles nlohmann_json::nlohmann_json PkgConfig::AVAHI
  PRIVATE zentrova_warnings)
