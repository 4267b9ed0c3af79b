# The application core. `zentrova_app_core_units` holds the desktop state and
# the pieces that other subsystems call (deep links, blocking tasks, the
# callbacks), with the neighbouring subsystems that have not landed yet
# standing in behind the interfaces they will implement (*_standin.cpp);
# `zentrova_app_core` adds start-up, the setup routine, the dispatcher and the
# window and run events.
function(zentrova_existing_sources out)
  set(present)
  foreach(source ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      list(APPEND present ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
  endforeach()
  set(${out} ${present} PARENT_SCOPE)
endfunction()

zentrova_existing_sources(app_core_unit_sources
  app_callbacks.cpp
  app_runtime.cpp
  blocking_tasks.cpp
  connection_app.cpp
  connection_view.cpp
  deep_links.cpp
  desktop_state.cpp
  discovered_gateway.cpp
  main_window.cpp
  main_window_routes.cpp
  main_window_status.cpp
  remote_opening.cpp
  url_helpers.cpp
  desktop_node_standin.cpp
  gateway_windows_standin.cpp
  keep_awake_standin.cpp
  local_gateway_monitor.cpp
  native_browser_standin.cpp
  notify_standin.cpp
  quickchat_standin.cpp
  tray_menu.cpp
  updater_standin.cpp
  window_chrome.cpp)
add_library(zentrova_app_core_units STATIC ${app_core_unit_sources})
target_include_directories(zentrova_app_core_units PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zentrova_app_core_units
  PUBLIC zentrova_app_context zentrova_profiles zentrova_runtime_cli zentrova_ssh_tunnel zentrova_discovery
         zentrova_connection $<TARGET_NAME_IF_EXISTS:zentrova_operation_queue> $<TARGET_NAME_IF_EXISTS:zentrova_native_auth> korvi::korvi korvi::services platform
  PRIVATE zentrova_warnings)

if(TARGET zentrova_operation_queue)
  zentrova_existing_sources(app_core_sources app_commands.cpp app_events.cpp desktop_main.cpp main_page_commands.cpp
    navigation_policy.cpp operation_host.cpp primary_gateway.cpp queued_operations.cpp service_operations.cpp setup_app.cpp
    ssh_watchdog.cpp tray_actions.cpp)
  add_library(zentrova_app_core STATIC ${app_core_sources})
  target_link_libraries(zentrova_app_core
    PUBLIC zentrova_app_core_units zentrova_operation_queue $<$<TARGET_EXISTS:zentrova_packaged_runtime>:zentrova_packaged_runtime>
           $<TARGET_NAME_IF_EXISTS:zentrova_runtime_activation>
    PRIVATE PkgConfig::X11 zentrova_warnings)
endif()
