#!/usr/bin/python3
"""Turns config/ and ui/ into the C++ of the compiled-in application context.

Reads korvi.conf.json, the capability files and the permission manifests,
checks them strictly, compresses every frontend file with the brotli tool,
hashes the shipped scripts, resolves the capabilities into the per-window
command table, and writes app_context_generated.hpp/.cpp into the output
directory. Any fault in an input is reported and fails the build: nothing of
this is parsed or checked again when the program runs.

Usage: gen-app-context.py --config DIR --out DIR --brotli PATH
       --updater-host HOST --updater-pubkey KEY --tailnet-suffix SUFFIX
"""

import argparse
import base64
import hashlib
import html.parser
import json
import os
import re
import subprocess
import sys


class InputError(Exception):
    pass


def fail(message):
    raise InputError(message)


def load_json(path):
    def no_duplicates(pairs):
        out = {}
        for key, value in pairs:
            if key in out:
                fail(f"{path}: duplicate member `{key}`")
            out[key] = value
        return out

    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        return json.loads(text, object_pairs_hook=no_duplicates,
                          parse_constant=lambda c: fail(f"{path}: {c} is not JSON"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        fail(f"{path}: {e}")


def expect_keys(where, obj, required, optional=()):
    if not isinstance(obj, dict):
        fail(f"{where}: expected an object")
    for key in required:
        if key not in obj:
            fail(f"{where}: missing member `{key}`")
    for key in obj:
        if key not in required and key not in optional:
            fail(f"{where}: unknown member `{key}`")


def expect_type(where, value, kind):
    # bool is an int in Python; keep them apart.
    if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
        fail(f"{where}: expected an integer")
    if kind is not int and not isinstance(value, kind):
        fail(f"{where}: expected {kind.__name__}")
    return value


def expect_strings(where, value):
    expect_type(where, value, list)
    for i, item in enumerate(value):
        expect_type(f"{where}[{i}]", item, str)
    return value


PERMISSION_PART = re.compile(r"^[a-z0-9-]+$")
LABEL = re.compile(r"^[A-Za-z0-9_-]+$")


def valid_permission_identifier(identifier):
    parts = identifier.split(":")
    return 1 <= len(parts) <= 3 and all(PERMISSION_PART.match(p) for p in parts)


# --- configuration ---------------------------------------------------------

WINDOW_KEYS = {
    # configuration key: (record field, type)
    "label": ("label", str), "create": ("create", bool), "url": ("url", str), "title": ("title", str),
    "width": ("width", int), "height": ("height", int), "minWidth": ("min_width", int),
    "minHeight": ("min_height", int), "center": ("center", bool), "resizable": ("resizable", bool),
    "decorations": ("decorations", bool), "transparent": ("transparent", bool),
    "alwaysOnTop": ("always_on_top", bool), "skipTaskbar": ("skip_taskbar", bool),
    "visible": ("visible", bool), "focus": ("focus", bool), "incognito": ("incognito", bool),
    "javascriptDisabled": ("javascript_disabled", bool),
}

SEMVER = re.compile(r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$")


def read_config(config_dir, host, pubkey):
    path = os.path.join(config_dir, "korvi.conf.json")
    conf = load_json(path)
    expect_keys(path, conf, ["productName", "version", "identifier", "app", "build", "bundle", "plugins"])
    for key in ("productName", "version", "identifier"):
        expect_type(f"{path}: `{key}`", conf[key], str)
    if not SEMVER.match(conf["version"]):
        fail(f"{path}: version `{conf['version']}` is not a semantic version")

    app = conf["app"]
    expect_keys(f"{path}: `app`", app, ["windows", "security", "withGlobalKorvi"])
    expect_type(f"{path}: `app.withGlobalKorvi`", app["withGlobalKorvi"], bool)
    windows = expect_type(f"{path}: `app.windows`", app["windows"], list)
    labels = []
    for i, window in enumerate(windows):
        where = f"{path}: `app.windows[{i}]`"
        expect_keys(where, window, ["label"], WINDOW_KEYS.keys())
        for key, value in window.items():
            expect_type(f"{where}.{key}", value, WINDOW_KEYS[key][1])
        labels.append(window["label"])
    if labels.count("main") != 1:
        fail(f"{path}: exactly one window record must be labelled `main`")
    if len(set(labels)) != len(labels):
        fail(f"{path}: window labels repeat")

    security = app["security"]
    expect_keys(f"{path}: `app.security`", security,
                ["csp", "capabilities", "freezePrototype", "dangerousDisableAssetCspModification"])
    expect_type(f"{path}: `app.security.csp`", security["csp"], str)
    expect_strings(f"{path}: `app.security.capabilities`", security["capabilities"])
    expect_type(f"{path}: `app.security.freezePrototype`", security["freezePrototype"], bool)
    expect_type(f"{path}: `app.security.dangerousDisableAssetCspModification`",
                security["dangerousDisableAssetCspModification"], bool)

    build = conf["build"]
    expect_keys(f"{path}: `build`", build, ["frontendDist"])
    expect_strings(f"{path}: `build.frontendDist`", build["frontendDist"])
    bundle = conf["bundle"]
    expect_keys(f"{path}: `bundle`", bundle, ["icon"])
    expect_strings(f"{path}: `bundle.icon`", bundle["icon"])

    plugins = conf["plugins"]
    expect_keys(f"{path}: `plugins`", plugins, ["deep-link", "updater"])
    deep = plugins["deep-link"]
    expect_keys(f"{path}: `plugins.deep-link`", deep, ["desktop"])
    expect_keys(f"{path}: `plugins.deep-link.desktop`", deep["desktop"], ["schemes"])
    schemes = expect_strings(f"{path}: `plugins.deep-link.desktop.schemes`", deep["desktop"]["schemes"])
    if not schemes or any(not re.match(r"^[a-z][a-z0-9+.-]*$", s) for s in schemes):
        fail(f"{path}: deep-link schemes must be URL schemes")
    updater = plugins["updater"]
    expect_keys(f"{path}: `plugins.updater`", updater, ["endpoints", "pubkey"])
    endpoints = expect_strings(f"{path}: `plugins.updater.endpoints`", updater["endpoints"])
    expect_type(f"{path}: `plugins.updater.pubkey`", updater["pubkey"], str)

    check_updater_host(host)
    check_minisign_pubkey(pubkey)
    updater["endpoints"] = [e.replace("{updater-host}", host) for e in endpoints]
    updater["pubkey"] = updater["pubkey"].replace("{updater-pubkey}", pubkey)
    for e in updater["endpoints"]:
        if "{" in e or not e.startswith("https://"):
            fail(f"{path}: updater endpoint `{e}` is not an https URL")
    if "{" in updater["pubkey"]:
        fail(f"{path}: updater public key holds a placeholder")
    return conf


def check_updater_host(host):
    if not re.match(r"^[A-Za-z0-9.-]+(:[0-9]{1,5})?$", host) or host.startswith(".") or ".." in host:
        fail(f"updater host `{host}` is not a host name (no scheme, no path)")


def check_minisign_pubkey(key):
    # The base64 of the whole public-key file: its comment line and key line.
    if len(key) != 152:
        fail(f"updater public key has {len(key)} characters, expected 152")
    try:
        text = base64.b64decode(key, validate=True).decode("ascii")
    except (ValueError, UnicodeDecodeError):
        fail("updater public key is not base64 of a minisign public-key file")
    lines = text.split("\n")
    if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
        fail("updater public key has no comment line")
    try:
        raw = base64.b64decode(lines[1], validate=True)
    except ValueError:
        fail("updater public key line is not base64")
    if len(raw) != 42 or raw[:2] != b"Ed":
        fail("updater public key line is not an Ed25519 minisign key")


# --- permissions -----------------------------------------------------------

def read_manifests(config_dir):
    path = os.path.join(config_dir, "permissions", "app.json")
    app = load_json(path)
    expect_keys(path, app, ["commands", "sharedPermissions"])
    commands = expect_strings(f"{path}: `commands`", app["commands"])
    permissions = {}

    def add(manifest, identifier, allowed, denied, where):
        if not valid_permission_identifier(identifier) or ":" in identifier:
            fail(f"{where}: invalid permission identifier `{identifier}`")
        if identifier in manifest:
            fail(f"{where}: permission `{identifier}` repeats")
        manifest[identifier] = {"allowed": allowed, "denied": denied}

    seen_commands = set()
    for command in commands:
        if not re.match(r"^[a-z][a-z0-9_]*$", command) or command in seen_commands:
            fail(f"{path}: bad or repeated command `{command}`")
        seen_commands.add(command)
        hyphen = command.replace("_", "-")
        add(permissions, f"allow-{hyphen}", [command], [], path)
        add(permissions, f"deny-{hyphen}", [], [command], path)
    for i, shared in enumerate(expect_type(f"{path}: `sharedPermissions`", app["sharedPermissions"], list)):
        where = f"{path}: `sharedPermissions[{i}]`"
        expect_keys(where, shared, ["identifier", "commands"])
        expect_type(f"{where}.identifier", shared["identifier"], str)
        for command in expect_strings(f"{where}.commands", shared["commands"]):
            if not re.match(r"^[a-z][a-z0-9_]*$", command) or command in seen_commands:
                fail(f"{where}: bad or repeated command `{command}`")
            seen_commands.add(command)
        add(permissions, shared["identifier"], list(shared["commands"]), [], where)
    manifests = {"__app-acl__": {"default": None, "permissions": permissions}}

    path = os.path.join(config_dir, "permissions", "shell.json")
    shell = load_json(path)
    expect_keys(path, shell, ["manifests"])
    for i, manifest in enumerate(expect_type(f"{path}: `manifests`", shell["manifests"], list)):
        where = f"{path}: `manifests[{i}]`"
        expect_keys(where, manifest, ["key", "permissions"], ["default"])
        key = expect_type(f"{where}.key", manifest["key"], str)
        if not valid_permission_identifier(key) or key in manifests:
            fail(f"{where}: bad or repeated manifest key `{key}`")
        entries = {}
        for j, permission in enumerate(expect_type(f"{where}.permissions", manifest["permissions"], list)):
            pw = f"{where}.permissions[{j}]"
            expect_keys(pw, permission, ["identifier", "commands"])
            add(entries, expect_type(f"{pw}.identifier", permission["identifier"], str),
                list(expect_strings(f"{pw}.commands", permission["commands"])), [], pw)
        default = None
        if "default" in manifest:
            default = expect_strings(f"{where}.default", manifest["default"])
            for member in default:
                if member not in entries:
                    fail(f"{where}: default set names unknown permission `{member}`")
        manifests[key] = {"default": default, "permissions": entries}
    return manifests


def read_capabilities(config_dir, order):
    directory = os.path.join(config_dir, "capabilities")
    files = sorted(f for f in os.listdir(directory) if f.endswith(".json"))
    found = {}
    for name in files:
        path = os.path.join(directory, name)
        cap = load_json(path)
        expect_keys(path, cap, ["identifier", "description", "windows", "local", "permissions"], ["platforms"])
        identifier = expect_type(f"{path}: `identifier`", cap["identifier"], str)
        if name != identifier + ".json":
            fail(f"{path}: file name does not match identifier `{identifier}`")
        expect_type(f"{path}: `description`", cap["description"], str)
        for label in expect_strings(f"{path}: `windows`", cap["windows"]):
            if not LABEL.match(label):
                fail(f"{path}: window pattern `{label}` is not a plain label")
        if not cap["windows"]:
            fail(f"{path}: names no window")
        expect_type(f"{path}: `local`", cap["local"], bool)
        for permission in expect_strings(f"{path}: `permissions`", cap["permissions"]):
            if not valid_permission_identifier(permission):
                fail(f"{path}: invalid permission identifier `{permission}`")
        if "platforms" in cap:
            for p in expect_strings(f"{path}: `platforms`", cap["platforms"]):
                if p not in ("linux", "windows", "macOS", "iOS", "android"):
                    fail(f"{path}: unknown platform `{p}`")
        found[identifier] = cap
    if sorted(order) != sorted(found) or len(set(order)) != len(order):
        fail(f"security.capabilities {order} does not list exactly the capability files {sorted(found)}")
    return [found[i] for i in order]


def split_identifier(identifier):
    if ":" not in identifier:
        return "__app-acl__", identifier
    key, _, name = identifier.rpartition(":")
    return key, name


def command_name(key, command):
    if key == "__app-acl__":
        return command
    service = key[5:] if key.startswith("core:") else key
    return f"plugin:{service}|{command}"


def resolve(manifests, capabilities):
    """The command table as the shell's authority resolves it on Linux."""
    allowed = {}
    for cap in capabilities:
        if "platforms" in cap and "linux" not in cap["platforms"]:
            continue
        for identifier in cap["permissions"]:
            key, name = split_identifier(identifier)
            if key not in manifests:
                fail(f"capability `{cap['identifier']}`: Permission {identifier} not found")
            manifest = manifests[key]
            if name == "default" and manifest["default"] is not None:
                names = manifest["default"]
            elif name in manifest["permissions"]:
                names = [name]
            else:
                fail(f"capability `{cap['identifier']}`: Permission {identifier} not found")
            for n in names:
                for command in manifest["permissions"][n]["allowed"]:
                    allowed.setdefault(command_name(key, command), []).append(
                        {"windows": cap["windows"], "capability": cap["identifier"]})
    for grants in allowed.values():
        grants.sort(key=lambda g: g["capability"])  # stable, like the shell
    return dict(sorted(allowed.items()))


# --- assets ----------------------------------------------------------------

class InlineCollector(html.parser.HTMLParser):
    """Collects the bodies of inline <script> and <style> elements."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts, self.styles = [], []
        self._open = None

    def handle_starttag(self, tag, attrs):
        names = {k for k, _ in attrs}
        if tag == "script" and "src" not in names:
            self._open = (self.scripts, [])
        elif tag == "style":
            self._open = (self.styles, [])

    def handle_endtag(self, tag):
        if self._open and tag in ("script", "style"):
            target, parts = self._open
            body = "".join(parts)
            if body:
                target.append(body)
            self._open = None

    def handle_data(self, data):
        if self._open:
            self._open[1].append(data)


def csp_hash(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def collect_assets(config_dir, frontend):
    files = {}  # asset path -> file path
    for entry in frontend:
        source = os.path.normpath(os.path.join(config_dir, entry))
        if os.path.isdir(source):
            for root, dirs, names in os.walk(source):
                dirs.sort()
                for name in sorted(names):
                    full = os.path.join(root, name)
                    rel = os.path.relpath(full, source).replace(os.sep, "/")
                    add_asset(files, "/" + rel, full)
        elif os.path.isfile(source):
            add_asset(files, "/" + os.path.basename(source), source)
        else:
            fail(f"frontend input `{entry}` ({source}) does not exist")
    if "/index.html" not in files:
        fail("the frontend has no index.html")
    return files


def add_asset(files, key, path):
    if key in files:
        fail(f"asset path {key} comes from both {files[key]} and {path}")
    files[key] = path


def compress(brotli, data, path):
    result = subprocess.run([brotli, "--stdout", "--best", "-"], input=data, capture_output=True)
    if result.returncode != 0:
        fail(f"brotli failed on {path}: {result.stderr.decode(errors='replace')}")
    return result.stdout


# --- icon ------------------------------------------------------------------

def default_icon():
    # 32x32 RGBA: the app's mark, a filled disc in the brand blue on clear.
    out = bytearray()
    for y in range(32):
        for x in range(32):
            dx, dy = x - 15.5, y - 15.5
            d = (dx * dx + dy * dy) ** 0.5
            alpha = max(0.0, min(1.0, 14.5 - d))
            out += bytes((0x3B, 0x6E, 0xF5, round(alpha * 255)))
    return bytes(out)


# --- output ----------------------------------------------------------------

def cpp_string(text):
    out = ['"']
    for ch in text.encode("utf-8"):
        c = chr(ch)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif 0x20 <= ch < 0x7F and c != "?":
            out.append(c)
        else:
            out.append(f'\\{ch:03o}')
    out.append('"')
    return "".join(out)


def cpp_bytes(data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    return "\n".join(lines) if lines else "    0,"


def cpp_string_list(items):
    return "{" + ", ".join(cpp_string(i) for i in items) + "}"


def cpp_json(value, indent="    "):
    """Builds a JSON value member by member; nothing is parsed at run time."""
    if value is None:
        return "nlohmann::json(nullptr)"
    if isinstance(value, bool):
        return "nlohmann::json(true)" if value else "nlohmann::json(false)"
    if isinstance(value, int):
        return f"nlohmann::json({value})"
    if isinstance(value, str):
        return f"nlohmann::json(std::string({cpp_string(value)}))"
    if isinstance(value, list):
        parts = ", ".join(cpp_json(v, indent) for v in value)
        return f"nlohmann::json::array({{{parts}}})"
    if isinstance(value, dict):
        lines = ["[] {", f"{indent}    nlohmann::json o = nlohmann::json::object();"]
        for k, v in value.items():
            lines.append(f"{indent}    o[{cpp_string(k)}] = {cpp_json(v, indent + '    ')};")
        lines.append(f"{indent}    return o;")
        lines.append(f"{indent}}}()")
        return "\n".join(lines)
    fail(f"cannot write {value!r} as JSON")


HEADER = """\
// Generated by scripts/gen-app-context.py from config/ and ui/; do not edit.
// The compiled-in parts of the application context, as constants and as
// builders that store them field by field.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/assets.hpp"
#include "korvi/permissions.hpp"
#include "korvi/window.hpp"

namespace zentrova_desktop::generated {

extern const std::string_view product_name;
extern const std::string_view version_text;
extern const std::string_view identifier;
extern const std::string_view content_security_policy;
extern const bool global_page_object;
extern const bool freeze_prototype;
extern const bool dangerous_disable_asset_csp_modification;
extern const std::string_view tailnet_dns_suffix;
extern const std::span<const std::uint8_t> default_icon;

korvi::AssetTable asset_table();
std::vector<korvi::WindowRecord> windows();
// Capabilities as they are stored: every permission is added through
// korvi::Capability::add_permission, and a refused one is fatal.
std::vector<korvi::Capability> capabilities();
std::map<std::string, korvi::Manifest> manifests();
// The command table resolved when the program was built.
korvi::ResolvedCommands resolved_commands();
nlohmann::json service_settings();
nlohmann::json build_settings();
nlohmann::json bundle_settings();

}  // namespace zentrova_desktop::generated
"""


def write_file(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(args):
    config_dir = os.path.abspath(args.config)
    conf = read_config(config_dir, args.updater_host, args.updater_pubkey)
    manifests = read_manifests(config_dir)
    security = conf["app"]["security"]
    capabilities = read_capabilities(config_dir, security["capabilities"])
    commands = resolve(manifests, capabilities)
    if not args.tailnet_suffix.startswith(".") or not re.match(r"^[a-z0-9.-]+$", args.tailnet_suffix):
        fail(f"tailnet DNS suffix `{args.tailnet_suffix}` must be a lower-case DNS suffix starting with `.`")

    files = collect_assets(config_dir, conf["build"]["frontendDist"])
    out = []
    w = out.append
    w("// Generated by scripts/gen-app-context.py from config/ and ui/; do not edit.")
    w('#include "app_context_generated.hpp"\n')
    w('#include "platform/fatal.hpp"\n')
    w("namespace zentrova_desktop::generated {")
    w("namespace {\n")
    assets, script_hashes, pages = [], [], {}
    for index, (key, path) in enumerate(sorted(files.items())):
        with open(path, "rb") as f:
            data = f.read()
        stored = compress(args.brotli, data, path)
        w(f"// {key}: {len(data)} bytes, {len(stored)} stored")
        w(f"alignas(8) const std::uint8_t asset_{index}[] = {{\n{cpp_bytes(stored)}\n}};")
        assets.append((key, index, len(stored)))
        if key.endswith(".js"):
            script_hashes.append(csp_hash(data))
        if key.endswith(".html"):
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                fail(f"{path} is not UTF-8")
            collector = InlineCollector()
            collector.feed(text)
            collector.close()
            pages[key] = ([csp_hash(s.encode()) for s in collector.scripts],
                          [csp_hash(s.encode()) for s in collector.styles])
    script_hashes.sort()
    icon = default_icon()
    w(f"const std::uint8_t icon_pixels[] = {{\n{cpp_bytes(icon)}\n}};")
    w("""
void must(platform::Result<void> stored, std::string_view what) {
    if (!stored) platform::fatal(std::string("compiled-in ") + std::string(what) + ": " + stored.error().message);
}
""")
    w("}  // namespace\n")
    w(f"const std::string_view product_name = {cpp_string(conf['productName'])};")
    w(f"const std::string_view version_text = {cpp_string(conf['version'])};")
    w(f"const std::string_view identifier = {cpp_string(conf['identifier'])};")
    w(f"const std::string_view content_security_policy = {cpp_string(security['csp'])};")
    w(f"const bool global_page_object = {'true' if conf['app']['withGlobalKorvi'] else 'false'};")
    w(f"const bool freeze_prototype = {'true' if security['freezePrototype'] else 'false'};")
    w("const bool dangerous_disable_asset_csp_modification = "
      f"{'true' if security['dangerousDisableAssetCspModification'] else 'false'};")
    w(f"const std::string_view tailnet_dns_suffix = {cpp_string(args.tailnet_suffix)};")
    w("const std::span<const std::uint8_t> default_icon(icon_pixels, sizeof icon_pixels);\n")

    w("korvi::AssetTable asset_table() {")
    w("    std::vector<korvi::Asset> assets;")
    w(f"    assets.reserve({len(assets)});")
    for key, index, size in assets:
        w(f"    assets.push_back({{{cpp_string(key)}, std::span<const std::uint8_t>(asset_{index}, {size})}});")
    w(f"    std::vector<std::string> script_hashes{cpp_string_list(script_hashes)};")
    w("    std::map<std::string, korvi::PageHashes> pages;")
    for key, (scripts, styles) in sorted(pages.items()):
        w(f"    pages[{cpp_string(key)}] = korvi::PageHashes{{{cpp_string_list(scripts)}, {cpp_string_list(styles)}}};")
    w("    return korvi::AssetTable(std::move(assets), std::move(script_hashes), std::move(pages));")
    w("}\n")

    w("std::vector<korvi::WindowRecord> windows() {")
    w("    std::vector<korvi::WindowRecord> out;")
    for window in conf["app"]["windows"]:
        w("    {")
        w("        korvi::WindowRecord r;")
        for key, value in window.items():
            field, kind = WINDOW_KEYS[key]
            if kind is str:
                w(f"        r.{field} = {cpp_string(value)};")
            elif kind is bool:
                w(f"        r.{field} = {'true' if value else 'false'};")
            else:
                w(f"        r.{field} = {value};")
        w("        out.push_back(std::move(r));")
        w("    }")
    w("    return out;")
    w("}\n")

    w("std::vector<korvi::Capability> capabilities() {")
    w("    std::vector<korvi::Capability> out;")
    for cap in capabilities:
        w("    {")
        w("        korvi::Capability c;")
        w(f"        c.identifier = {cpp_string(cap['identifier'])};")
        w(f"        c.description = {cpp_string(cap['description'])};")
        w(f"        c.windows = {cpp_string_list(cap['windows'])};")
        w(f"        c.local = {'true' if cap['local'] else 'false'};")
        if "platforms" in cap:
            w(f"        c.platforms = std::vector<std::string>{cpp_string_list(cap['platforms'])};")
        for permission in cap["permissions"]:
            w(f"        must(c.add_permission({cpp_string(permission)}), \"permission identifier\");")
        w("        out.push_back(std::move(c));")
        w("    }")
    w("    return out;")
    w("}\n")

    w("std::map<std::string, korvi::Manifest> manifests() {")
    w("    std::map<std::string, korvi::Manifest> out;")
    for key, manifest in manifests.items():
        w("    {")
        w("        korvi::Manifest m;")
        w(f"        m.key = {cpp_string(key)};")
        if manifest["default"] is not None:
            w(f"        m.default_permissions = std::vector<std::string>{cpp_string_list(manifest['default'])};")
        for identifier, p in manifest["permissions"].items():
            w("        {")
            w("            korvi::Permission p;")
            w(f"            p.identifier = {cpp_string(identifier)};")
            if p["allowed"]:
                w(f"            p.allowed_commands = {cpp_string_list(p['allowed'])};")
            if p["denied"]:
                w(f"            p.denied_commands = {cpp_string_list(p['denied'])};")
            w(f"            m.permissions.emplace({cpp_string(identifier)}, std::move(p));")
            w("        }")
        w(f"        out.emplace({cpp_string(key)}, std::move(m));")
        w("    }")
    w("    return out;")
    w("}\n")

    w("korvi::ResolvedCommands resolved_commands() {")
    w("    korvi::ResolvedCommands out;")
    for command, grants in commands.items():
        w("    {")
        w(f"        auto& grants = out.allowed[{cpp_string(command)}];")
        for g in grants:
            w("        {")
            w("            korvi::CommandGrant g;")
            w(f"            g.windows = {cpp_string_list(g['windows'])};")
            w("            g.local = true;")
            w(f"            g.capability = {cpp_string(g['capability'])};")
            w("            grants.push_back(std::move(g));")
            w("        }")
        w("    }")
    w("    return out;")
    w("}\n")

    w(f"nlohmann::json service_settings() {{\n    return {cpp_json(conf['plugins'])};\n}}\n")
    w(f"nlohmann::json build_settings() {{\n    return {cpp_json(conf['build'])};\n}}\n")
    w(f"nlohmann::json bundle_settings() {{\n    return {cpp_json(conf['bundle'])};\n}}\n")
    w("}  // namespace zentrova_desktop::generated")

    os.makedirs(args.out, exist_ok=True)
    write_file(os.path.join(args.out, "app_context_generated.hpp"), HEADER)
    write_file(os.path.join(args.out, "app_context_generated.cpp"), "\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--brotli", required=True)
    parser.add_argument("--updater-host", required=True)
    parser.add_argument("--updater-pubkey", required=True)
    parser.add_argument("--tailnet-suffix", required=True)
    args = parser.parse_args()
    try:
        generate(args)
    except InputError as e:
        print(f"gen-app-context: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
