# Gateway profiles: the configuration file, secret references, remote
# settings and the saved-Gateway store, and the store against gnome-keyring
# on the private session bus.
file(GLOB app_profiles_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(app_profiles_tests LABEL unit SOURCES ${app_profiles_test_sources} LIBS zentrova::profiles)
target_include_directories(app_profiles_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})

zentrova_test(app_profiles_keyring_tests LABEL bus WHOLE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus/saved_gateways_keyring_test.cpp
  LIBS zentrova::profiles)
target_include_directories(app_profiles_keyring_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
