# Runtime and CLI management: finding and running the Zentrova CLI, its
# answers about the Gateway service, the launcher script, the installer and
# the pending-approvals query.
add_library(zentrova_runtime_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cli_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/approvals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_installer.cpp
)
target_include_directories(zentrova_runtime_cli PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_runtime_cli
  PUBLIC zentrova_profiles platform
  PRIVATE zentrova_warnings)
