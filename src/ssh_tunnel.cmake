# The SSH tunnel to remote Gateways and the state that holds the installed one.
# zentrova_ssh_tunnel_library(<name> [TEST_SEAM]): a TEST_SEAM build lets tests
# name the program that stands in for the system's OpenSSH client.
function(zentrova_ssh_tunnel_library name)
  cmake_parse_arguments(L "TEST_SEAM" "" "" ${ARGN})
  add_library(${name} STATIC
    ${PROJECT_SOURCE_DIR}/src/ssh_tunnel.cpp
    ${PROJECT_SOURCE_DIR}/src/ssh_tunnel_state.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC zentrova_profiles platform PRIVATE zentrova_warnings)
  if(L_TEST_SEAM)
    target_compile_definitions(${name} PUBLIC ZENTROVA_SSH_TUNNEL_TEST_SEAM=1)
  endif()
endfunction()

zentrova_ssh_tunnel_library(zentrova_ssh_tunnel)
