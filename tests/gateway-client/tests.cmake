# Tests of the Gateway protocol client, and the fake Gateway they (and the
# later subsystems' tests) run against.
set(GW_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/gateway-client)
set(FAKE_GATEWAY_DIR ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_gateway)

file(GLOB fake_gateway_sources CONFIGURE_DEPENDS ${FAKE_GATEWAY_DIR}/*.cpp)
list(FILTER fake_gateway_sources EXCLUDE REGEX "main\\.cpp$")
add_library(fake_gateway ${ZENTROVA_LIBRARY_KIND} ${fake_gateway_sources})
target_include_directories(fake_gateway PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(fake_gateway
  PUBLIC platform::core platform::json platform::crypto platform::third_party OpenSSL::SSL OpenSSL::Crypto
         nlohmann_json::nlohmann_json PkgConfig::SODIUM Threads::Threads
  PRIVATE zentrova_warnings)
zentrova_precompiled(fake_gateway library)
add_executable(fake-gateway ${FAKE_GATEWAY_DIR}/main.cpp)
target_link_libraries(fake-gateway PRIVATE fake_gateway zentrova_warnings)
zentrova_precompiled(fake-gateway program)

file(GLOB gateway_client_unit_sources CONFIGURE_DEPENDS ${GW_TEST_DIR}/*_test.cpp)
list(FILTER gateway_client_unit_sources EXCLUDE REGEX "event_buffer_memory_test\\.cpp$")
zentrova_test(gateway_client_tests LABEL unit SOURCES ${gateway_client_unit_sources} LIBS gateway::client fake_gateway)
# A process of its own: it measures the heap, which no other test's threads
# may touch meanwhile, and it takes long under the sanitizers.
zentrova_test(gateway_client_memory_tests LABEL unit SOURCES ${GW_TEST_DIR}/event_buffer_memory_test.cpp
  LIBS gateway::client)
