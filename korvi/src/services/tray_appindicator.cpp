// The AppIndicator tray back end: libayatana-appindicator3 is opened with
// dlopen at run time (the program starts without it), and the menu is a GTK
// menu built from the tray's items. Programmatic changes of a check item's
// mark are not reported back as picks.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <map>
#include <mutex>

#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "korvi/services/tray.hpp"
#include "platform/log.hpp"

namespace korvi {
namespace {

// Shows a tray through the AppIndicator library, with a GTK widget for each menu item. load_api()
// looks up the library's functions once; each back end then builds its menu with fill() and hands
// it to a new indicator. The setters find widgets through a map from item id, which fill() and
// forget_children() keep in step with the menu. A pick arrives in on_activate, which reads the id
// stored on the widget and calls back into the tray. As GTK requires, all this belongs on its main
// thread.
constexpr const char* library_name = "libayatana-appindicator3.so.1";

// The library's C interface, as far as we use it.
struct AppIndicatorApi {
    // The indicator is an untyped pointer and the enums are plain ints, as the library's headers
    // are not included. The compiler cannot check these signatures against the library, so they
    // must match its C interface exactly.
    void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
    void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
};
// These three repeat values of the library's own enums; a passive indicator is hidden and an
// active one is shown.
constexpr int category_application_status = 0;
constexpr int status_passive = 0;
constexpr int status_active = 1;

// A plain static cast without a run-time check, used on list data from GTK containers, whose
// children are widgets.
template <class T>
T* as(void* p) {
    return static_cast<T*>(p);
}

// When no tray host answers, the library falls back to a GTK status icon and
// then looks for the icon directory in the icon theme's search path; while
// the directory is not listed, that search reads past the end of the list,
// which kills the process whenever the next word is zero and the one after it
// unmapped (it happens under the sanitizers' heap). With the directory listed
// beforehand, as the very text the library is given, the search ends inside
// the list and the library appends nothing.
void list_in_icon_search_path(const std::string& dir) {
    // Without a default screen there is no default icon theme to extend.
    if (!gdk_screen_get_default()) return;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    // GTK hands out a copy of the list, which is why it is freed below.
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool listed = false;
    for (gint i = 0; i < count && !listed; ++i) listed = paths[i] && dir == paths[i];
    g_strfreev(paths);
    // Appending just when the directory is absent keeps the list from growing with each icon
    // change.
    if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Loaded once per process and never closed: the library registers GObject
// types that must outlive every indicator.
platform::Result<const AppIndicatorApi*> load_api() {
    static std::once_flag once;
    static AppIndicatorApi api;
    // The lookup runs once, so a failure is kept and returned to later callers too; there is no
    // second try within the process.
    static std::string failure;
    std::call_once(once, [] {
        // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps
        // the library's symbols out of the lookups of other libraries.
        void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            failure = korvi::format("Could not load {}: {}", library_name, why ? why : "unknown error");
            return;
        }
        auto symbol = [&](const char* name) -> void* {
            void* found = dlsym(handle, name);
            // Keeps the first missing name. One missing function fails the whole load, so a caller
            // that gets the table finds all its pointers set.
            if (!found && failure.empty()) failure = korvi::format("Could not load {}: missing {}", library_name, name);
            return found;
        };
        api.indicator_new = reinterpret_cast<decltype(api.indicator_new)>(symbol("app_indicator_new"));
        api.set_status = reinterpret_cast<decltype(api.set_status)>(symbol("app_indicator_set_status"));
        api.set_menu = reinterpret_cast<decltype(api.set_menu)>(symbol("app_indicator_set_menu"));
        api.set_icon_full = reinterpret_cast<decltype(api.set_icon_full)>(symbol("app_indicator_set_icon_full"));
        api.set_icon_theme_path =
            reinterpret_cast<decltype(api.set_icon_theme_path)>(symbol("app_indicator_set_icon_theme_path"));
    });
    if (!failure.empty()) return platform::fail(failure);
    return &api;
}

// Owns one reference each to the indicator and the menu. The widgets in m_items are borrowed from
// the menu.
class AppIndicatorBackend final : public TrayBackend {
public:
    explicit AppIndicatorBackend(const AppIndicatorApi* api) : m_api(api) {}
    ~AppIndicatorBackend() override {
        // Either pointer is null when create() was not called or stopped before making it. The
        // indicator is released before the menu it was given.
        if (m_indicator) g_object_unref(m_indicator);
        if (m_menu) g_object_unref(m_menu);
    }

protected:
    platform::Result<void> create(const std::string& tray_id, const std::filesystem::path& icon,
                                  const std::vector<MenuItemSpec>& menu,
                                  std::function<void(const std::string&, std::optional<bool>)> activate) override {
        m_activate = std::move(activate);
        m_menu = gobject_cast<GtkMenu>(gtk_menu_new());
        // Takes a reference of our own, which the destructor gives back.
        g_object_ref_sink(m_menu);
        fill(m_menu, menu);
        m_indicator = m_api->indicator_new(tray_id.c_str(), icon_name(icon).c_str(), category_application_status);
        if (!m_indicator) return platform::fail("could not create the tray icon");
        // The directory is set before the icon is named again below, so that the bare name can be
        // found in it.
        set_theme_path(icon);
        m_api->set_icon_full(m_indicator, icon_name(icon).c_str(), "");
        m_api->set_menu(m_indicator, m_menu);
        // Comes last, so the icon appears with its image and menu in place.
        m_api->set_status(m_indicator, status_active);
        return {};
    }

    platform::Result<void> set_text(const std::string& id, const std::string& text) override {
        // at() throws for an unknown id; Tray has found the id in its model before it calls, and
        // m_items holds the same ids.
        gtk_menu_item_set_label(gobject_cast<GtkMenuItem>(m_items.at(id)), text.c_str());
        return {};
    }

    platform::Result<void> set_enabled(const std::string& id, bool enabled) override {
        gtk_widget_set_sensitive(m_items.at(id), enabled);
        return {};
    }

    platform::Result<void> set_checked(const std::string& id, bool checked) override {
        // When the mark changes, GTK emits "activate" before the call returns. The flag around the
        // call makes on_activate ignore it, so it does not look like a user's pick.
        m_quiet = true;
        gtk_check_menu_item_set_active(gobject_cast<GtkCheckMenuItem>(m_items.at(id)), checked);
        m_quiet = false;
        return {};
    }

    platform::Result<void> set_children(const std::string& submenu_id, const std::vector<MenuItemSpec>& items) override {
        GtkWidget* parent = m_items.at(submenu_id);
        GtkMenu* submenu = gobject_cast<GtkMenu>(gtk_menu_item_get_submenu(gobject_cast<GtkMenuItem>(parent)));
        // Must come before the widgets are destroyed, since the ids are read from them, and before
        // fill(), which may add the same ids again.
        forget_children(gobject_cast<GtkWidget>(submenu));
        GList* children = gtk_container_get_children(gobject_cast<GtkContainer>(submenu));
        // GTK returns a list of its own making, so destroying children does not disturb the walk.
        // The list itself is freed separately.
        for (GList* it = children; it; it = it->next) gtk_widget_destroy(as<GtkWidget>(it->data));
        g_list_free(children);
        // The submenu widget is kept and filled anew, so it stays attached to its parent item.
        fill(submenu, items);
        return {};
    }

    platform::Result<void> set_visible(bool visible) override {
        m_api->set_status(m_indicator, visible ? status_active : status_passive);
        return {};
    }

    platform::Result<void> set_icon(const std::filesystem::path& icon) override {
        set_theme_path(icon);
        m_api->set_icon_full(m_indicator, icon_name(icon).c_str(), "");
        return {};
    }

private:
    void set_theme_path(const std::filesystem::path& icon) {
        const std::string dir = icon.parent_path().string();
        // Must come before the library is given the path, and with the same text.
        list_in_icon_search_path(dir);
        m_api->set_icon_theme_path(m_indicator, dir.c_str());
    }

    // The icon theme looks icons up by name without directory or suffix: "/run/x/app-2.png"
    // becomes "app-2".
    static std::string icon_name(const std::filesystem::path& icon) { return icon.stem().string(); }

    static void on_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<AppIndicatorBackend*>(data);
        if (self->m_quiet) return;
        const char* id = static_cast<const char*>(g_object_get_data(gobject_cast<GObject>(item), "korvi-id"));
        if (!id || !self->m_activate) return;
        std::optional<bool> mark;
        // GTK flips a check item before connected handlers run, so this reads the new state. For
        // other items the mark stays empty.
        if (GTK_IS_CHECK_MENU_ITEM(item)) mark = gtk_check_menu_item_get_active(gobject_cast<GtkCheckMenuItem>(item));
        // The id is turned into a string for the call, so it stays valid if the handler replaces
        // the items and the widget's own copy is freed.
        self->m_activate(id, mark);
    }

    // Drops the ids of every item under the menu, nested submenus included.
    void forget_children(GtkWidget* menu) {
        GList* children = gtk_container_get_children(gobject_cast<GtkContainer>(menu));
        for (GList* it = children; it; it = it->next) {
            auto* child = as<GtkWidget>(it->data);
            // Separators carry no id and are passed over.
            if (const char* id = static_cast<const char*>(g_object_get_data(gobject_cast<GObject>(child), "korvi-id"))) {
                m_items.erase(id);
            }
            if (GTK_IS_MENU_ITEM(child)) {
                if (GtkWidget* submenu = gtk_menu_item_get_submenu(gobject_cast<GtkMenuItem>(child))) forget_children(submenu);
            }
        }
        g_list_free(children);
    }

    // Adds one widget per item in order, calling itself for submenus, and records those with an id
    // in m_items.
    void fill(GtkMenu* menu, const std::vector<MenuItemSpec>& items) {
        for (const auto& spec : items) {
            GtkWidget* widget = nullptr;
            switch (spec.kind) {
                case MenuItemSpec::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
                case MenuItemSpec::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(spec.text.c_str());
                    // Set before the signal is connected below, so the initial mark does not count
                    // as a pick.
                    gtk_check_menu_item_set_active(gobject_cast<GtkCheckMenuItem>(widget), spec.checked);
                    break;
                case MenuItemSpec::Kind::Item:
                case MenuItemSpec::Kind::Submenu: widget = gtk_menu_item_new_with_label(spec.text.c_str()); break;
            }
            if (spec.kind != MenuItemSpec::Kind::Separator) {
                // The widget owns this copy of the id and frees it with itself, so on_activate
                // does not depend on the spec still existing.
                g_object_set_data_full(gobject_cast<GObject>(widget), "korvi-id", g_strdup(spec.id.c_str()), g_free);
                gtk_widget_set_sensitive(widget, spec.enabled);
                m_items[spec.id] = widget;
                if (spec.accelerator) {
                    GtkWidget* label = gtk_bin_get_child(gobject_cast<GtkBin>(widget));
                    if (GTK_IS_ACCEL_LABEL(label)) {
                        // This just draws the shortcut beside the text; it does not bind the key.
                        gtk_accel_label_set_accel(gobject_cast<GtkAccelLabel>(label), spec.accelerator->keysym(),
                                                  gdk_modifiers(spec.accelerator->modifiers));
                    }
                }
            }
            if (spec.kind == MenuItemSpec::Kind::Submenu) {
                GtkWidget* submenu = gtk_menu_new();
                gtk_menu_item_set_submenu(gobject_cast<GtkMenuItem>(widget), submenu);
                fill(gobject_cast<GtkMenu>(submenu), spec.children);
            } else if (spec.kind != MenuItemSpec::Kind::Separator) {
                // Submenu items are left unconnected, so opening a submenu is not reported as a
                // pick.
                connect_signal(widget, "activate", &on_activate, this);
            }
            // The menu takes over the new widget's floating reference, so destroying the menu or
            // the child frees it.
            gtk_menu_shell_append(gobject_cast<GtkMenuShell>(menu), widget);
            // GTK 3 widgets start hidden, so each one has to be shown.
            gtk_widget_show(widget);
        }
    }

    // Translates our modifier bits one by one into GDK's; Alt is Mod1 there. Ctrl with Shift gives
    // 4 | 1 = 5.
    static GdkModifierType gdk_modifiers(std::uint8_t modifiers) {
        unsigned mask = 0;
        if (modifiers & modifier_ctrl) mask |= GDK_CONTROL_MASK;
        if (modifiers & modifier_alt) mask |= GDK_MOD1_MASK;
        if (modifiers & modifier_shift) mask |= GDK_SHIFT_MASK;
        if (modifiers & modifier_super) mask |= GDK_SUPER_MASK;
        return static_cast<GdkModifierType>(mask);
    }

    const AppIndicatorApi* m_api;
    void* m_indicator = nullptr;
    GtkMenu* m_menu = nullptr;
    // An entry must be erased before its widget is destroyed, or the setters would use a dangling
    // pointer.
    std::map<std::string, GtkWidget*> m_items;
    std::function<void(const std::string&, std::optional<bool>)> m_activate;
    bool m_quiet = false;
};

}  // namespace

// Logs a failed load as well as returning it. The back end keeps a plain pointer to the function
// table, which is static and outlives it.
platform::Result<std::unique_ptr<TrayBackend>> load_appindicator_backend() {
    auto api = load_api();
    if (!api) {
        platform::log::line(api.error().message);
        return std::unexpected(api.error());
    }
    return std::unique_ptr<TrayBackend>(new AppIndicatorBackend(*api));
}

}  // namespace korvi
