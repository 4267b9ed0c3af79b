// The window shell's context for testing one service through a real page:
// window "main" on a small page of its own, whose capability allows the
// commands given (real ones and, for refusals, names that are none).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brotli_page.hpp"
#include "korvi/app.hpp"

namespace test_support {

struct ServicePage {
    std::string identifier;  // the application's
    std::string service;     // the manifest key, e.g. "updater"
    std::vector<std::string> allowed_commands;
    std::string title;       // of the page
    std::string version = "0.1.0";
};

// `storage` keeps the page's bytes for as long as the shell serves them.
inline korvi::Context service_page_context(const ServicePage& page, std::deque<std::vector<std::uint8_t>>& storage) {
    korvi::Context context;
    context.identifier = page.identifier;
    context.product_name = "Zentrova";
    context.version = page.version;
    storage.push_back(brotli_compress("<!doctype html><title>" + page.title + "</title>"));
    context.assets = korvi::AssetTable({{"/index.html", storage.back()}}, {}, {});

    korvi::Manifest manifest;
    manifest.key = page.service;
    korvi::Permission all{"allow-all", {}, {}, {}, {}, {}, {}, {}};
    all.allowed_commands = page.allowed_commands;
    manifest.permissions["allow-all"] = all;
    std::map<std::string, korvi::Manifest> manifests{{page.service, manifest}};
    korvi::Capability capability;
    capability.identifier = "main";
    capability.windows = {"main"};
    capability.local = true;
    capability.permissions = {page.service + ":allow-all"};
    auto resolved = korvi::Authority::resolve(manifests, {capability});
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
    if (resolved) context.authority = korvi::Authority(std::move(manifests), std::move(*resolved));

    korvi::WindowRecord record;
    record.label = "main";
    record.url = "index.html";
    record.width = 400;
    record.height = 300;
    context.windows.push_back(record);
    return context;
}

}  // namespace test_support
