# The SSH tunnel and its state. The tests name a wrapper as the OpenSSH
# program, which hands the real client a configuration of the test's own
# (never ~/.ssh or /etc/ssh).
file(GLOB ssh_tunnel_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(ssh_tunnel_tests LABEL unit SOURCES ${ssh_tunnel_test_sources}
  LIBS zentrova::tunnel fake_gateway platform)
