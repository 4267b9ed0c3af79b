// Every failure of the updater service: one member per way to fail, each with
// its one display text. The text is what a service command answers and what
// the application's error event carries; the member is what callers compare.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace korvi_plugin_updater {

class UpdaterError {
public:
    enum class Kind {
        NoEndpoints,
        IoFailure,
        VersionParse,
        Json,
        NoValidRelease,
        UnknownArch,
        UnknownOs,
        NoExtractPath,
        BadUrl,
        HttpClient,
        PlatformMissing,
        FallbackPlatformsMissing,
        NetworkText,
        SignatureCheck,
        Base64Text,
        SignatureNotText,
        TempDirOtherMount,
        BinaryMissing,
        TempDirCreate,
        AuthFailed,
        DebInstall,
        PackageInstall,
        BadUpdateFormat,
        HttpMessage,
        BadHeaderValue,
        BadHeaderName,
        DateFormat,
        InsecureEndpoint,
        WindowShell,
    };

    // Members without a payload.
    explicit UpdaterError(Kind kind);
    // Members that wrap another error show its text unchanged.
    static UpdaterError wrapping(Kind kind, std::string text);
    static UpdaterError platform_missing(std::string_view target);
    static UpdaterError fallback_platforms_missing(const std::vector<std::string>& keys);
    static UpdaterError network_text(std::string_view text);
    static UpdaterError signature_not_text(std::string_view base64_text);

    Kind kind() const noexcept { return m_kind; }
    const std::string& message() const noexcept { return m_message; }
    // The member's name, for platform::Error's kind.
    static std::string_view name(Kind kind) noexcept;
    platform::Error to_error() const { return platform::Error(m_message, std::string(name(m_kind))); }

    friend bool operator==(const UpdaterError&, const UpdaterError&) = default;

private:
    UpdaterError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
};

template <class T = void>
using UpdaterResult = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> updater_fail(UpdaterError error) { return std::unexpected(std::move(error)); }

}  // namespace korvi_plugin_updater
