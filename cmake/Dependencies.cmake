# Every library the build links, found once here so that each target can name
# what it needs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# gmodule's linker flags, which WebKitGTK's bring in, link every program with
# --export-dynamic, so that GModule could find the program's own functions by
# name (GtkBuilder's signal autoconnect does). Nothing here looks itself up:
# callbacks are handed over as pointers, and the tray library, opened with
# dlopen, calls back only through them. Exported, the program's own symbols
# (19,000 of them) were names for the dynamic loader to search first, and
# megabytes of name tables held in memory by every running program.
foreach(imported SODIUM IDN2 GTK3 WEBKIT GIO LIBSECRET AVAHI LIBARCHIVE BROTLI DBUS X11)
  get_target_property(options PkgConfig::${imported} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::${imported} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endforeach()

if(ZENTROVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZENTROVA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
