# Switching the local Gateway service to the packaged runtime: the CLI's deep
# status and runtime pin, the activation itself, the adoption prompt, and the
# CLI's Chrome extension setup run.
add_library(zentrova_runtime_activation STATIC
  ${CMAKE_CURRENT_LIST_DIR}/runtime_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_activation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_adoption.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chrome_setup_run.cpp
)
target_include_directories(zentrova_runtime_activation PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_runtime_activation
  PUBLIC zentrova_packaged_runtime zentrova_runtime_cli zentrova_profiles platform
  PRIVATE zentrova_warnings)
