# What the application core offers other subsystems: the callbacks and the
# URL helpers.
file(GLOB app_core_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(app_core_tests LABEL unit SOURCES ${app_core_test_sources} LIBS zentrova::core)
