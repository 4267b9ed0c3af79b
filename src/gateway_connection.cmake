# The Gateway connection: the shared client record, the connect loop and its
# attempts, the device identity and proof, and the request path. It reaches
# the shell only through the interfaces of connection_hooks.hpp.
add_library(zentrova_connection STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_proof.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_method_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_loop.cpp
)
target_include_directories(zentrova_connection PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_connection
  PUBLIC zentrova_profiles gateway::client platform PkgConfig::SODIUM nlohmann_json::nlohmann_json
  PRIVATE zentrova_warnings)
