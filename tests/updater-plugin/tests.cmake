# The updater service: version order, configuration and manifest without a
# peer; the check and the download against loopback HTTP(S) servers, with
# minisign keys made by the real minisign program; the service's state in a
# built application under Xvfb.
set(updater_plugin_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/updater-plugin)
add_library(updater_plugin_test_support ${ZENTROVA_LIBRARY_KIND} ${updater_plugin_test_dir}/support/loopback_http.cpp)
target_include_directories(updater_plugin_test_support PUBLIC ${updater_plugin_test_dir}/support)
target_link_libraries(updater_plugin_test_support PUBLIC platform::third_party OpenSSL::SSL OpenSSL::Crypto
  PRIVATE zentrova_warnings)
zentrova_precompiled(updater_plugin_test_support library)

zentrova_test(updater_plugin_unit_tests LABEL unit
  SOURCES ${updater_plugin_test_dir}/version_order_test.cpp ${updater_plugin_test_dir}/config_manifest_test.cpp
    ${updater_plugin_test_dir}/check_test.cpp ${updater_plugin_test_dir}/download_test.cpp
    ${updater_plugin_test_dir}/plugin_start_test.cpp ${updater_plugin_test_dir}/install_test.cpp
  LIBS updater::plugin updater_plugin_test_support platform::crypto zentrova::context)
zentrova_test(updater_plugin_gui_tests LABEL gui WHOLE
  SOURCES ${updater_plugin_test_dir}/gui/plugin_state_test.cpp ${updater_plugin_test_dir}/gui/commands_test.cpp
  LIBS updater::plugin updater_plugin_test_support platform::crypto)
# The page commands called from a page through the page API and the shell's
# bridge, in one application under Xvfb.
zentrova_test(updater_plugin_e2e_tests LABEL e2e WHOLE TIMEOUT 300
  SOURCES ${updater_plugin_test_dir}/e2e/page_commands_test.cpp
  LIBS updater::plugin updater_plugin_test_support platform::crypto PkgConfig::BROTLI)
