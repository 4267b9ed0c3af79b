# The Gateway operation queue: the worker thread that runs the desktop's long
# operations one at a time, and the selection generation beside it. The
# operation bodies come in through GatewayOperationHost.
add_library(zentrova_operation_queue STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_operation_queue.cpp)
target_include_directories(zentrova_operation_queue PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_operation_queue
  PUBLIC zentrova_runtime_cli zentrova_profiles platform nlohmann_json::nlohmann_json
  PRIVATE zentrova_warnings)
