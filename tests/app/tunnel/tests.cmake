# The SSH tunnel and its state, built with the test seam that replaces the
# OpenSSH program, so that a wrapper can hand the real client a configuration
# of the test's own (never ~/.ssh or /etc/ssh).
file(GLOB ssh_tunnel_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(ssh_tunnel_tests LABEL unit SOURCES ${ssh_tunnel_test_sources}
  LIBS zentrova_tunnel_testseam fake_gateway platform)
