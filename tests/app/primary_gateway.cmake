# The main window's page-load hooks and the Primary Gateway's load failure in
# a real web view, with a fake Gateway serving the dashboard.
if(TARGET zentrova_app_core AND TARGET fake_gateway)
  zentrova_test(app_primary_gateway_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/primary_gateway/primary_gateway_test.cpp
    LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
endif()
