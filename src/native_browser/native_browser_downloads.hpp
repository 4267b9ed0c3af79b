// Saving what a browser tab shows: WebKit downloads the tab's page URL, the
// user picks where it goes in a save dialog, WebKit writes into a temporary
// file beside the chosen one, and that file is moved onto the chosen name
// once WebKit has finished. The request hears one answer when it is all
// over; the temporary file is gone at every end.
//
// The dialog never blocks: WebKit is told the destination is decided later
// and the dialog's answer sets it. It is modal to the tab's window, and goes
// with the download when that fails or the tab's view goes first. The download's context holds the reply,
// the chosen destination and weak references to the download and the tab's
// view, which every step looks at again, so that a view or download that
// went meanwhile is never touched.
//
// Downloads a page starts on its own are refused: a tab's page may only
// write to disk through a download the dashboard asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::native_browser_downloads {

inline constexpr std::string_view k_not_a_web_page = "Open an HTTP or HTTPS page before downloading an asset.";
inline constexpr std::string_view k_document_changed = "The native browser document changed.";
inline constexpr std::string_view k_not_started = "Could not start the download.";
inline constexpr std::string_view k_not_downloadable = "The server did not return a downloadable asset.";
inline constexpr std::string_view k_no_destination = "The browser did not select a download destination.";
inline constexpr std::string_view k_dialog_title = "Save browser asset";
inline constexpr std::string_view k_temporary_prefix = ".zentrova-download-";

using DownloadAnswer = platform::Result<nlohmann::json>;
// Where WebKit writes, and where the file goes when it has finished.
using DownloadDestination = std::pair<std::filesystem::path, std::filesystem::path>;

// The page URL when it is http or https.
platform::Result<std::string> check_download_url(std::string_view url);
// The tab view's current URL, checked so.
platform::Result<std::string> check_download_page_url(const korvi::WebView& view);

// Beside `chosen`: ".zentrova-download-" and a new UUID.
std::filesystem::path temporary_download_path(const std::filesystem::path& chosen);

// {ok: true, cancelled}.
nlohmann::json download_outcome(bool cancelled);

// Moves the finished download onto its chosen name, replacing a file of
// that name; `missing` when no destination was chosen. Nothing is moved for
// a dashboard that is no longer the document that asked
// (`document_current` false): the request could not say that it saved. The
// temporary file is gone whatever the outcome.
DownloadAnswer save_browser_asset(const std::optional<DownloadDestination>& destination, std::string_view missing,
                                  bool document_current);

// Main thread, on the tab's view in `window`: starts the download of `url`
// for the bridged document of `generation`; the save dialog is modal to
// `window`. `reply` hears the answer when the download ends; false when the
// view is unusable.
bool start_asset_download(korvi::AppHandle app, WebKitWebView* view, std::string window, std::uint64_t generation,
                          std::string url, platform::async::OneShotSender<DownloadAnswer> reply);

// The tab views' download hook: lets through only a download that
// start_asset_download asked for, and cancels every other.
void accept_requested_download(korvi::WebView& view, WebKitDownload* download);

}  // namespace zentrova_desktop::native_browser_downloads
