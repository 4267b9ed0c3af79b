// Starting named pthreads: the stack size goes into the thread attributes, the
// name is set by the new thread itself before its body runs, and the full name
// stays in a thread-local record.
#include <platform/thread.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <platform/fatal.hpp>
#include <platform/log.hpp>

namespace platform {
namespace {

struct ThreadRecord {
    bool named = false;
    std::string name;
};

thread_local ThreadRecord t_record;

struct StartBlock {
    std::string name;
    ThreadRenameFn rename = nullptr;
    std::unique_ptr<detail::ThreadBody> body;
};

int rename_self(const char* os_name) { return pthread_setname_np(pthread_self(), os_name); }

extern "C" void* thread_entry(void* arg) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
    t_record.named = true;
    t_record.name = start->name;
    const std::string os_name = os_thread_name(start->name);
    const ThreadRenameFn rename = start->rename ? start->rename : &rename_self;
    // A thread that cannot be renamed still runs: the name is for people
    // reading process listings, our own record already holds it.
    (void)rename(os_name.c_str());
    std::unique_ptr<detail::ThreadBody> body = std::move(start->body);
    start.reset();
    body->run();
    return nullptr;
}

std::string errno_text(int error) {
    std::array<char, 256> buffer{};
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* text = strerror_r(error, buffer.data(), buffer.size());
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

[[noreturn]] void thread_fatal(const char* what, int error) {
    platform::fatal(std::string(what) + ": " + errno_text(error));
}

class Attributes {
public:
    Attributes() : m_error(pthread_attr_init(&m_attr)) {}
    ~Attributes() {
        if (m_error == 0) pthread_attr_destroy(&m_attr);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    int init_error() const { return m_error; }
    pthread_attr_t* get() { return &m_attr; }

private:
    pthread_attr_t m_attr{};
    int m_error;
};

}  // namespace

std::string os_thread_name(std::string_view full_name) {
    const auto nul = full_name.find('\0');
    if (nul != std::string_view::npos) full_name = full_name.substr(0, nul);
    if (full_name.size() <= os_thread_name_limit) return std::string(full_name);
    std::size_t cut = os_thread_name_limit;
    // Step back over continuation bytes (10xxxxxx) so that the byte at the
    // cut starts a sequence and nothing before it is left half-written.
    while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(full_name.substr(0, cut));
}

const std::string& current_thread_name() {
    if (!t_record.named) {
        std::array<char, 64> buffer{};
        if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) == 0) {
            t_record.name = buffer.data();
        }
        t_record.named = true;
    }
    return t_record.name;
}

namespace detail {

Result<pthread_t> start_thread(const ThreadOptions& options, std::unique_ptr<ThreadBody> body) {
    auto failure = [&](int error) {
        return fail("could not start thread \"" + options.name + "\": " + errno_text(error), "spawn");
    };
    Attributes attributes;
    if (attributes.init_error() != 0) return failure(attributes.init_error());
    if (options.stack_size != 0) {
        if (int error = pthread_attr_setstacksize(attributes.get(), options.stack_size); error != 0) {
            return failure(error);
        }
    }
    auto start = std::make_unique<StartBlock>();
    start->name = options.name;
    start->rename = options.rename;
    start->body = std::move(body);
    pthread_t thread{};
    if (int error = pthread_create(&thread, attributes.get(), &thread_entry, start.get()); error != 0) {
        return failure(error);
    }
    (void)start.release();  // the new thread owns it now
    return thread;
}

void join_thread(pthread_t thread) {
    if (pthread_equal(thread, pthread_self())) {
        platform::fatal("a thread cannot join itself");
    }
    if (int error = pthread_join(thread, nullptr); error != 0) thread_fatal("joining a thread failed", error);
}

void detach_thread(pthread_t thread) {
    if (int error = pthread_detach(thread); error != 0) thread_fatal("detaching a thread failed", error);
}

void report_detached_failure(const std::string& name, const std::string& what) {
    platform::log::line({"thread \"", name, "\" failed: ", what});
}

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail
}  // namespace platform
