# Tests of the desktop application's modules.
file(GLOB app_profiles_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/profiles/*.cpp)
zentrova_test(app_profiles_tests LABEL unit SOURCES ${app_profiles_test_sources} LIBS zentrova_profiles)
target_include_directories(app_profiles_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/profiles)

# The saved-Gateway store against gnome-keyring on the private session bus.
zentrova_test(app_profiles_keyring_tests LABEL bus WHOLE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiles/bus/saved_gateways_keyring_test.cpp
  LIBS zentrova_profiles)
target_include_directories(app_profiles_keyring_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/profiles)

# Every other module registers its tests in a file of its own here.
file(GLOB app_module_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cmake)
list(REMOVE_ITEM app_module_tests ${CMAKE_CURRENT_LIST_FILE})
foreach(module_tests ${app_module_tests})
  include(${module_tests})
endforeach()
