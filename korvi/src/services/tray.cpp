// The tray's checked public side, its icon files and the test back end.
#include "korvi/services/tray.hpp"

#include <glib.h>

#include <set>
#include <system_error>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "platform/fs.hpp"

namespace korvi {
namespace {

using Kind = MenuItemSpec::Kind;

// Keeps the model of a tray menu, checks changes to it and passes them to a back end that shows
// it. Tray::create checks the ids, writes the icon file and lets the back end build the menu. The
// item setters look the item up, ask the back end first and change the model once that has worked,
// so a refused change leaves the model as it was. Picks come back through a callback into
// activated(). TestTrayBackend records the calls and keeps its own copy of the menu instead of
// showing one.
MenuItemSpec* find_in(std::vector<MenuItemSpec>& items, const std::string& id) {
    for (auto& item : items) {
        if (item.kind != Kind::Separator && item.id == id) return &item;
        if (item.kind == Kind::Submenu) {
            if (auto* found = find_in(item.children, id)) return found;
        }
    }
    return nullptr;
}

// Gathers the ids at all depths, so that set_items can take the ids of one submenu out of those of
// the whole menu.
void collect_ids(const std::vector<MenuItemSpec>& items, std::multiset<std::string>& ids) {
    for (const auto& item : items) {
        if (item.kind == Kind::Separator) continue;
        ids.insert(item.id);
        if (item.kind == Kind::Submenu) collect_ids(item.children, ids);
    }
}

// The set is shared through the recursion and may arrive filled, so an id must be new against the
// caller's ids as well as in this list. Stops at the first fault, leaving the ids seen so far in
// the set.
platform::Result<void> check_items(const std::vector<MenuItemSpec>& items, std::multiset<std::string>& ids) {
    for (const auto& item : items) {
        if (item.kind == Kind::Separator) continue;
        if (item.id.empty()) return platform::fail("a menu item needs an id");
        if (ids.contains(item.id)) return platform::fail(korvi::format("menu item id `{}` is used twice", item.id));
        ids.insert(item.id);
        // Lookups descend into submenus alone, so children of another kind of item could not be
        // found again.
        if (item.kind != Kind::Submenu && !item.children.empty()) {
            return platform::fail(korvi::format("menu item `{}` is not a submenu and cannot hold items", item.id));
        }
        if (item.kind == Kind::Submenu) {
            if (auto checked = check_items(item.children, ids); !checked) return checked;
        }
    }
    return {};
}

platform::Result<void> not_found(const std::string& id) {
    return platform::fail(korvi::format("menu item `{}` not found", id));
}

// Writes one line per item, indented two more spaces per level. A checked, disabled check item
// "mute" with the text "Mute" gives: [x] mute "Mute" (disabled).
void describe_into(const std::vector<MenuItemSpec>& items, const std::string& indent, std::string& out) {
    for (const auto& item : items) {
        out += indent;
        if (item.kind == Kind::Separator) {
            out += "---\n";
            continue;
        }
        if (item.kind == Kind::Check) out += item.checked ? "[x] " : "[ ] ";
        if (item.kind == Kind::Submenu) out += "> ";
        out += item.id + " \"" + item.text + "\"";
        if (!item.enabled) out += " (disabled)";
        if (item.accelerator) out += " <" + item.accelerator->to_string() + ">";
        out += "\n";
        if (item.kind == Kind::Submenu) describe_into(item.children, indent + "  ", out);
    }
}

}  // namespace

MenuItemSpec MenuItemSpec::item(std::string id, std::string text, bool enabled, std::optional<Accelerator> accelerator) {
    MenuItemSpec spec;
    spec.id = std::move(id);
    spec.text = std::move(text);
    spec.enabled = enabled;
    spec.accelerator = std::move(accelerator);
    return spec;
}

MenuItemSpec MenuItemSpec::check(std::string id, std::string text, bool checked, bool enabled) {
    MenuItemSpec spec = item(std::move(id), std::move(text), enabled);
    spec.kind = Kind::Check;
    spec.checked = checked;
    return spec;
}

MenuItemSpec MenuItemSpec::submenu(std::string id, std::string text, std::vector<MenuItemSpec> children) {
    MenuItemSpec spec = item(std::move(id), std::move(text));
    spec.kind = Kind::Submenu;
    spec.children = std::move(children);
    return spec;
}

// Carries no id; lookups and the id checks skip this kind.
MenuItemSpec MenuItemSpec::separator() {
    MenuItemSpec spec;
    spec.kind = Kind::Separator;
    return spec;
}

// The menu is copied from m_options because the options parameter has already been moved from.
// This relies on m_options being declared before m_menu.
Tray::Tray(TrayOptions options, std::unique_ptr<TrayBackend> backend)
    : m_options(std::move(options)), m_backend(std::move(backend)), m_menu(m_options.menu) {}

Tray::~Tray() {
    *m_alive = false;
    // Goes after the alive flag is cleared, so a pick during teardown is dropped, and before the
    // icon file is removed, so no back end is left showing a deleted file.
    m_backend.reset();
    // Empty when create() failed before an icon was written.
    if (!m_icon_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_icon_path, ignored);
    }
}

// The menu is checked before a file is written. Once the Tray object exists, an early return runs
// its destructor, which cleans up what was made so far.
platform::Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, std::unique_ptr<TrayBackend> backend) {
    if (!backend) return platform::fail("the tray has no back end");
    if (options.id.empty()) return platform::fail("the tray needs an id");
    std::multiset<std::string> ids;
    if (auto checked = check_items(options.menu, ids); !checked) return std::unexpected(checked.error());
    if (options.icon_directory.empty()) {
        // By default the icons go into a directory named after the tray id under the user's
        // runtime directory.
        options.icon_directory = std::filesystem::path(g_get_user_runtime_dir()) / options.id;
    }
    // Absolute, so that a back end that hands the directory to a tray host or
    // to GTK's icon search path names the same place whatever the working
    // directory.
    std::error_code absolute_error;
    if (auto absolute = std::filesystem::absolute(options.icon_directory, absolute_error); !absolute_error)
        options.icon_directory = std::move(absolute);
    std::unique_ptr<Tray> tray(new Tray(std::move(options), std::move(backend)));
    auto icon = tray->write_icon(tray->m_options.icon_png);
    if (!icon) return std::unexpected(icon.error());
    // Recorded before the back end is asked, so that the destructor removes the file if the back
    // end refuses.
    tray->m_icon_path = *icon;
    // The back end keeps the callback, which may outlive the tray. The raw pointer is therefore
    // used just while the shared flag still exists and is true.
    Tray* raw = tray.get();
    std::weak_ptr<bool> alive = tray->m_alive;
    auto created = tray->m_backend->create(tray->m_options.id, *icon, tray->m_menu,
                                           [raw, alive](const std::string& id, std::optional<bool> checked) {
                                               if (auto live = alive.lock(); live && *live) raw->activated(id, checked);
                                           });
    if (!created) return std::unexpected(created.error());
    return tray;
}

// Returns the new file's path and leaves m_icon_path alone, so that the caller decides when the
// old file goes.
platform::Result<std::filesystem::path> Tray::write_icon(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return platform::fail("the tray icon is empty");
    std::error_code error;
    std::filesystem::create_directories(m_options.icon_directory, error);
    if (error) {
        return platform::fail(korvi::format("could not create {}: {}", m_options.icon_directory.string(), error.message()));
    }
    // A new name for each image: tray hosts cache icons by name.
    const auto path = m_options.icon_directory / korvi::format("{}-{}.png", m_options.id, ++m_icon_serial);
    platform::fs::AtomicWriteOptions options;
    // Readable and writable by the owner alone.
    options.mode = 0600;
    // Written atomically, so that a tray host does not read a half-written image.
    auto written =
        platform::fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), options);
    if (!written) return platform::fail(korvi::format("could not write the tray icon: {}", written.error().message));
    return path;
}

MenuItemSpec* Tray::find_mut(const std::string& id) { return find_in(m_menu, id); }

std::optional<MenuItemSpec> Tray::find(const std::string& id) const {
    // The const_cast just lets this share find_in with find_mut; nothing is changed through it.
    // The caller gets a copy, so edits to it do not reach the menu.
    auto* found = find_in(const_cast<std::vector<MenuItemSpec>&>(m_menu), id);
    if (!found) return std::nullopt;
    return *found;
}

platform::Result<void> Tray::set_text(const std::string& id, const std::string& text) {
    auto* item = find_mut(id);
    if (!item) return not_found(id);
    if (auto done = m_backend->set_text(id, text); !done) return done;
    item->text = text;
    return {};
}

platform::Result<void> Tray::set_enabled(const std::string& id, bool enabled) {
    auto* item = find_mut(id);
    if (!item) return not_found(id);
    if (auto done = m_backend->set_enabled(id, enabled); !done) return done;
    item->enabled = enabled;
    return {};
}

platform::Result<void> Tray::set_checked(const std::string& id, bool checked) {
    auto* item = find_mut(id);
    if (!item) return not_found(id);
    // Refused here because the GTK back end treats the widget of this id as a check item without
    // looking at its kind.
    if (item->kind != Kind::Check) return platform::fail(korvi::format("menu item `{}` is not a check item", id));
    if (auto done = m_backend->set_checked(id, checked); !done) return done;
    item->checked = checked;
    return {};
}

platform::Result<void> Tray::set_items(const std::string& submenu_id, std::vector<MenuItemSpec> items) {
    auto* submenu = find_mut(submenu_id);
    if (!submenu) return not_found(submenu_id);
    if (submenu->kind != Kind::Submenu) return platform::fail(korvi::format("menu item `{}` is not a submenu", submenu_id));
    // The new items' ids must be unique in the whole menu once the old ones are gone.
    std::multiset<std::string> ids;
    collect_ids(m_menu, ids);
    std::multiset<std::string> old;
    collect_ids(submenu->children, old);
    // Erases one entry by iterator; erasing by value would drop all equal ones. Each old id is in
    // the set, since the submenu is part of the menu. With "a" and a submenu "s" holding "b", the
    // set shrinks from a, b, s to a, s: new items "b" and "d" pass, while a new "a" is refused.
    for (const auto& id : old) ids.erase(ids.find(id));
    if (auto checked = check_items(items, ids); !checked) return checked;
    // The back end reads the items before they are moved into the model below.
    if (auto done = m_backend->set_children(submenu_id, items); !done) return done;
    submenu->children = std::move(items);
    return {};
}

platform::Result<void> Tray::set_visible(bool visible) {
    if (auto done = m_backend->set_visible(visible); !done) return done;
    m_visible = visible;
    return {};
}

platform::Result<void> Tray::set_icon(std::vector<std::uint8_t> png) {
    auto icon = write_icon(png);
    if (!icon) return std::unexpected(icon.error());
    // On refusal the new file is removed, and the old icon, its path and its stored bytes stay in
    // force.
    if (auto done = m_backend->set_icon(*icon); !done) {
        std::error_code ignored;
        std::filesystem::remove(*icon, ignored);
        return done;
    }
    std::error_code ignored;
    // The old file goes after the back end has switched to the new one, so the icon shown keeps
    // its file until then.
    std::filesystem::remove(m_icon_path, ignored);
    m_icon_path = *icon;
    m_options.icon_png = std::move(png);
    return {};
}

// Handles a pick reported by the back end; an id no longer in the menu is ignored.
void Tray::activated(const std::string& id, std::optional<bool> checked) {
    auto* item = find_mut(id);
    if (!item) return;
    // The model is updated before the handler runs, so a handler that calls find() sees the new
    // mark. The back end has already changed its own mark and is not called again.
    if (item->kind == Kind::Check && checked) item->checked = *checked;
    if (m_options.on_menu_event) m_options.on_menu_event(id);
}

std::string TestTrayBackend::describe(const std::vector<MenuItemSpec>& menu) {
    std::string out;
    describe_into(menu, "", out);
    return out;
}

std::string TestTrayBackend::describe() const { return describe(m_record->menu); }

MenuItemSpec* TestTrayBackend::find(const std::string& id) { return find_in(m_record->menu, id); }

// Plays the user's click. Unknown and disabled items do nothing, and a check item is flipped in
// the back end's own copy before its new state is reported, as the GTK back end does.
void TestTrayBackend::pick(const std::string& id) {
    auto* item = find(id);
    if (!item || !item->enabled || !m_activate) return;
    std::optional<bool> mark;
    if (item->kind == Kind::Check) {
        item->checked = !item->checked;
        mark = item->checked;
    }
    m_activate(id, mark);
}

platform::Result<void> TestTrayBackend::create(const std::string& tray_id, const std::filesystem::path& icon,
                                               const std::vector<MenuItemSpec>& menu,
                                               std::function<void(const std::string&, std::optional<bool>)> activate) {
    m_record->tray_id = tray_id;
    m_record->icon = icon;
    // A copy apart from the tray's model, so a test can see which changes really reached the back
    // end.
    m_record->menu = menu;
    m_activate = std::move(activate);
    m_record->calls.push_back("create " + tray_id);
    return {};
}

platform::Result<void> TestTrayBackend::set_text(const std::string& id, const std::string& text) {
    // Relies on the id being in the recorded menu; Tray looks it up in its own model before
    // calling, and both start out equal.
    find(id)->text = text;
    m_record->calls.push_back("set_text " + id);
    return {};
}

platform::Result<void> TestTrayBackend::set_enabled(const std::string& id, bool enabled) {
    find(id)->enabled = enabled;
    m_record->calls.push_back("set_enabled " + id);
    return {};
}

platform::Result<void> TestTrayBackend::set_checked(const std::string& id, bool checked) {
    find(id)->checked = checked;
    m_record->calls.push_back("set_checked " + id);
    return {};
}

platform::Result<void> TestTrayBackend::set_children(const std::string& submenu_id, const std::vector<MenuItemSpec>& items) {
    find(submenu_id)->children = items;
    m_record->calls.push_back("set_children " + submenu_id);
    return {};
}

platform::Result<void> TestTrayBackend::set_visible(bool visible) {
    m_record->visible = visible;
    m_record->calls.push_back(visible ? "set_visible true" : "set_visible false");
    return {};
}

platform::Result<void> TestTrayBackend::set_icon(const std::filesystem::path& icon) {
    m_record->icon = icon;
    m_record->calls.push_back("set_icon");
    return {};
}

platform::Result<std::unique_ptr<Tray>> TrayProvider::create(TrayOptions options) const {
    // Each tray gets a back end of its own, from the factory if one is set, otherwise from the
    // AppIndicator library.
    auto backend = m_factory ? m_factory() : load_appindicator_backend();
    if (!backend) return std::unexpected(backend.error());
    return Tray::create(std::move(options), std::move(*backend));
}

Service tray_service(TrayBackendFactory factory) {
    Service service;
    service.name = "tray";
    service.setup = [factory = std::move(factory)](AppHandle app) -> platform::Result<void> {
        // Setup stores just the factory. Loading waits until a tray is created, so a missing
        // library fails that call and not the application's start.
        app.manage(std::make_shared<TrayProvider>(factory));
        return {};
    };
    return service;
}

}  // namespace korvi
