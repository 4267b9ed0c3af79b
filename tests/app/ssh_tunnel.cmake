# Tests of the SSH tunnel and its state. They build the tunnel with the test
# seam that replaces the OpenSSH program, so that a wrapper can hand the real
# client a configuration of the test's own (never ~/.ssh or /etc/ssh).
zentrova_ssh_tunnel_library(zentrova_ssh_tunnel_testseam TEST_SEAM)
file(GLOB ssh_tunnel_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tunnel/*.cpp)
if(TARGET fake_gateway)
  zentrova_test(ssh_tunnel_tests LABEL unit SOURCES ${ssh_tunnel_test_sources}
    LIBS zentrova_ssh_tunnel_testseam fake_gateway platform)
endif()
