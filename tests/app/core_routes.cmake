# The main window's dashboard routes: the settings routes on their own, and
# the device-settings request and the open-dashboard step in the real window
# shell with a fake Gateway serving the dashboard.
if(TARGET zentrova_app_core)
  zentrova_test(app_core_routes_unit_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/routes/settings_route_test.cpp LIBS zentrova_app_core_units)
endif()

if(TARGET zentrova_app_core AND TARGET fake_gateway)
  zentrova_test(app_core_routes_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/routes/routes_test.cpp
    LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
endif()
