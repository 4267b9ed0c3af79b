// The tray icon and its menu. The menu is a tree of items (plain, check,
// submenu, separator) with ids; items change in place (text, enabled,
// checked), submenus can be emptied and refilled, and the icon can be shown
// (active) or hidden (passive). The public Tray validates every call against
// its own copy of the menu and then calls one hook of its back end: the
// AppIndicator back end (libayatana-appindicator3, loaded at run time) or the
// test back end, which records the menu so tests can read it without a tray
// host. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvi/service.hpp"
#include "korvi/services/accelerator.hpp"
#include "platform/error.hpp"

namespace korvi {

struct MenuItemSpec {
    enum class Kind { Item, Check, Submenu, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;                     // Check
    std::optional<Accelerator> accelerator;   // shown beside the text
    std::vector<MenuItemSpec> children;       // Submenu

    static MenuItemSpec item(std::string id, std::string text, bool enabled = true,
                             std::optional<Accelerator> accelerator = std::nullopt);
    static MenuItemSpec check(std::string id, std::string text, bool checked, bool enabled = true);
    static MenuItemSpec submenu(std::string id, std::string text, std::vector<MenuItemSpec> children);
    static MenuItemSpec separator();
};

// Called with the item's id when the user picks it (a check item has
// already changed its mark).
using MenuEventHandler = std::function<void(const std::string& id)>;

class Tray;

// The hooks one back end implements; Tray calls them only with ids and
// kinds that it has checked.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;

protected:
    friend class Tray;
    // `activate` is how the back end reports a pick: the id, and for a check
    // item its new mark.
    virtual platform::Result<void> create(const std::string& tray_id, const std::filesystem::path& icon,
                                          const std::vector<MenuItemSpec>& menu,
                                          std::function<void(const std::string&, std::optional<bool>)> activate) = 0;
    virtual platform::Result<void> set_text(const std::string& id, const std::string& text) = 0;
    virtual platform::Result<void> set_enabled(const std::string& id, bool enabled) = 0;
    virtual platform::Result<void> set_checked(const std::string& id, bool checked) = 0;
    virtual platform::Result<void> set_children(const std::string& submenu_id, const std::vector<MenuItemSpec>& items) = 0;
    virtual platform::Result<void> set_visible(bool visible) = 0;
    virtual platform::Result<void> set_icon(const std::filesystem::path& icon) = 0;
};

struct TrayOptions {
    std::string id;                     // e.g. "example-main"
    std::vector<std::uint8_t> icon_png;  // written to icon_directory
    std::vector<MenuItemSpec> menu;
    MenuEventHandler on_menu_event;
    // Where icon files go; empty: "<user runtime dir>/<id>".
    std::filesystem::path icon_directory;
};

class Tray {
public:
    static platform::Result<std::unique_ptr<Tray>> create(TrayOptions options, std::unique_ptr<TrayBackend> backend);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    platform::Result<void> set_text(const std::string& id, const std::string& text);
    platform::Result<void> set_enabled(const std::string& id, bool enabled);
    platform::Result<void> set_checked(const std::string& id, bool checked);
    // Replaces every item of the submenu (an empty list empties it).
    platform::Result<void> set_items(const std::string& submenu_id, std::vector<MenuItemSpec> items);
    platform::Result<void> set_visible(bool visible);
    platform::Result<void> set_icon(std::vector<std::uint8_t> png);

    const std::vector<MenuItemSpec>& menu() const noexcept { return m_menu; }
    std::optional<MenuItemSpec> find(const std::string& id) const;
    bool is_visible() const noexcept { return m_visible; }
    const std::filesystem::path& icon_path() const noexcept { return m_icon_path; }

private:
    Tray(TrayOptions options, std::unique_ptr<TrayBackend> backend);
    MenuItemSpec* find_mut(const std::string& id);
    platform::Result<std::filesystem::path> write_icon(const std::vector<std::uint8_t>& png);
    void activated(const std::string& id, std::optional<bool> checked);

    TrayOptions m_options;
    std::unique_ptr<TrayBackend> m_backend;
    std::vector<MenuItemSpec> m_menu;
    bool m_visible = true;
    std::filesystem::path m_icon_path;
    unsigned m_icon_serial = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Records what the tray was told. describe() renders the menu one item per
// line ("id \"text\"", with "[x]"/"[ ]" for check items, " (disabled)",
// " <Ctrl+KeyN>" for accelerators, "---" for separators, submenu items
// indented by two spaces); pick() acts as the user choosing an item.
class TestTrayBackend : public TrayBackend {
public:
    struct Record {
        std::string tray_id;
        std::filesystem::path icon;
        std::vector<MenuItemSpec> menu;
        bool visible = true;
        std::vector<std::string> calls;  // "set_text gateway-status", ...
    };
    TestTrayBackend() : m_record(std::make_shared<Record>()) {}
    // Stays readable after the Tray took the back end.
    std::shared_ptr<const Record> record() const { return m_record; }
    std::string describe() const;
    void pick(const std::string& id);

    static std::string describe(const std::vector<MenuItemSpec>& menu);

protected:
    platform::Result<void> create(const std::string& tray_id, const std::filesystem::path& icon,
                                  const std::vector<MenuItemSpec>& menu,
                                  std::function<void(const std::string&, std::optional<bool>)> activate) override;
    platform::Result<void> set_text(const std::string& id, const std::string& text) override;
    platform::Result<void> set_enabled(const std::string& id, bool enabled) override;
    platform::Result<void> set_checked(const std::string& id, bool checked) override;
    platform::Result<void> set_children(const std::string& submenu_id, const std::vector<MenuItemSpec>& items) override;
    platform::Result<void> set_visible(bool visible) override;
    platform::Result<void> set_icon(const std::filesystem::path& icon) override;

private:
    MenuItemSpec* find(const std::string& id);
    std::shared_ptr<Record> m_record;
    std::function<void(const std::string&, std::optional<bool>)> m_activate;
};

// The AppIndicator back end. Loads libayatana-appindicator3.so.1 the first
// time; when it cannot, prints one line with the reason on standard error
// and answers that reason.
platform::Result<std::unique_ptr<TrayBackend>> load_appindicator_backend();

// Makes trays for the application with one back end: the AppIndicator back
// end unless a factory is given (tests give the test back end).
using TrayBackendFactory = std::function<platform::Result<std::unique_ptr<TrayBackend>>()>;
class TrayProvider {
public:
    explicit TrayProvider(TrayBackendFactory factory = {}) : m_factory(std::move(factory)) {}
    platform::Result<std::unique_ptr<Tray>> create(TrayOptions options) const;

private:
    TrayBackendFactory m_factory;
};

// The builder's tray service: manages a TrayProvider. Icon files go to the
// user's runtime directory under the context's identifier.
Service tray_service(TrayBackendFactory factory = {});

}  // namespace korvi
