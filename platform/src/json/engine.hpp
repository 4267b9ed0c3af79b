// The reading engine behind every shape. It is fed one event at a time (from
// the JSON library's SAX parser, or from a walk over a parsed value) and keeps
// a stack of frames, one per container being read into a C++ value. Free JSON
// values are captured and unknown members skipped without frames, since those
// are the bulk of large documents. Nothing here recurses on the document's
// depth.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/shape.hpp"

namespace platform::json::detail {

class Engine;

class Frame {
public:
    virtual ~Frame() = default;
    virtual bool key(Engine& engine, std::string& name);
    virtual bool scalar(Engine& engine, Scalar& value) = 0;
    virtual bool open(Engine& engine, bool object) = 0;
    // The frame's own container ends; the engine pops the frame afterwards.
    virtual bool close(Engine& engine) = 0;
    // A value that this frame handed on (to a child frame, a capture or a
    // skip) is complete.
    virtual bool child_done(Engine& /*engine*/) { return true; }
    // Reading a parsed value: true when the frame took `value` whole.
    virtual bool offer(Engine& /*engine*/, const nlohmann::json& /*value*/, bool /*movable*/) { return false; }

    bool secret = false;
};

// An event held back until a tagged union knows its variant.
struct HeldEvent {
    enum class Kind : std::uint8_t { key, scalar, open_object, open_array, close, whole };
    Kind kind = Kind::scalar;
    Scalar scalar;
    std::string text;
    const nlohmann::json* whole = nullptr;
    bool movable = false;
    std::size_t at = 0;
};

class Engine {
public:
    static constexpr std::size_t no_position = static_cast<std::size_t>(-1);

    // `text` is the document for line and column numbers; empty when reading a
    // parsed value.
    Engine(const ShapeBase& root, void* target, std::string_view text, bool text_mode);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Events. Each returns false once a fault is recorded.
    bool on_scalar(Scalar& value);
    bool on_key(std::string& name);
    bool on_open(bool object);
    bool on_close();
    // Reading a parsed value: the whole value at once, walked if no one takes it.
    bool on_value(const nlohmann::json& value, bool movable);

    // Where the current event's last character is (text mode).
    void set_at(std::size_t at) noexcept { m_at = at; }
    std::size_t at() const noexcept { return m_at; }

    // Frames.
    void push(std::unique_ptr<Frame> frame);
    // The top frame's value is complete: pop it and tell the one below.
    bool finish_top();
    // The top frame gives way to `frame`, which then receives `held`.
    bool replace_top(std::unique_ptr<Frame> frame, std::vector<HeldEvent> held);

    void begin_skip() noexcept { m_skip = 1; }
    void begin_capture(nlohmann::json* target, bool object);

    bool fault(std::string message);
    bool fault_at(std::string message, std::size_t at);
    bool failed() const noexcept { return m_fault.has_value(); }
    // The fault with its position appended in text mode.
    Error take_fault();

    bool secret() const noexcept { return m_secret; }
    void set_secret(bool secret) noexcept { m_secret = secret; }

    bool text_mode() const noexcept { return m_text_mode; }

private:
    Frame& top() noexcept { return *m_frames.back(); }
    Frame& dispatch() noexcept {
        Frame& f = *m_frames.back();
        m_secret = f.secret;
        return f;
    }
    bool capture_scalar(Scalar& value);
    bool capture_open(bool object);
    bool capture_close();
    bool capture_whole(const nlohmann::json& value, bool movable);
    nlohmann::json* capture_slot();
    bool walk(const nlohmann::json& value, bool movable);

    std::vector<std::unique_ptr<Frame>> m_frames;
    std::size_t m_skip = 0;
    std::vector<nlohmann::json*> m_capture;
    nlohmann::json* m_member_slot = nullptr;
    std::string_view m_text;
    bool m_text_mode;
    std::size_t m_at = no_position;
    bool m_secret = false;
    struct Fault {
        std::string message;
        std::size_t at;
    };
    std::optional<Fault> m_fault;
};

// Line and column (from 1; columns count characters) of the character at
// `at` in `text`; `at` == text.size() names the place just past the end.
std::string position_suffix(std::string_view text, std::size_t at);

// "integer `7`", "string \"abc\"", "map"; without the value under a secret.
std::string describe(const Scalar& value, bool secret);
std::string describe_container(bool object);

}  // namespace platform::json::detail
