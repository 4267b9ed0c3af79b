# The application context. Its tests build the context with an updater key of
# their own, so that no test depends on the key a build was given.
zentrova_app_context_library(zentrova_app_context_testkey
  UPDATER_HOST updates.test.invalid
  UPDATER_PUBKEY dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDhGMUE0QTQ1M0NDNTgzNwpSV1EzV014VHBLVHhTRmdPdEJhQVhFaVkwQXQ3cVdybys0aHltTjhDOEVWWGtaTVNhSyt3eVFXdwo=
  TAILNET_DNS_SUFFIX .tailnet.test)
file(GLOB app_context_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(app_context_tests LABEL unit SOURCES ${app_context_test_sources}
  LIBS zentrova_app_context_testkey platform::crypto)
target_compile_definitions(app_context_tests PRIVATE
  ZENTROVA_APP_CONTEXT_GENERATOR="${ZENTROVA_APP_CONTEXT_GENERATOR}"
  ZENTROVA_BROTLI_PROGRAM="${ZENTROVA_BROTLI}"
  ZENTROVA_PYTHON="${ZENTROVA_PYTHON}")

# The compiled-in policy in a real web view.
zentrova_test(app_context_gui_tests LABEL gui WHOLE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/csp_test.cpp
  LIBS zentrova_app_context_testkey platform::crypto PkgConfig::BROTLI PkgConfig::GTK3)
