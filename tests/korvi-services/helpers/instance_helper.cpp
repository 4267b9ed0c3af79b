// A later start of the program for the single-instance tests:
//   instance_helper <identifier> [args...]
// Exit 0: forwarded to the running instance; 3: it became the first
// instance itself; 2: the bus failed.
//   instance_helper --app <identifier> [args...]
// The same start through the application builder, with a window that start
// would make and a setup hook. Exit 0: forwarded and ended in build; 4: the
// app went on to start (setup ran); 5: build failed (without a display GTK
// cannot start, so a build that reached it fails).
#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>

#include "korvi/app.hpp"
#include "korvi/services/single_instance.hpp"

namespace {

// The application's interface, which the builder's single-instance service
// exports too: a helper start reaches either kind of first instance.
constexpr const char* interface_name = "org.zentrova.korvi.SingleInstance";

int run_app(const char* identifier) {
    korvi::Builder builder;
    builder.service(korvi::single_instance_service([](korvi::AppHandle, std::vector<std::string>, std::string) {},
                                                   korvi::SingleInstanceSettings{interface_name, "korvi-test-dbus"}))
        .setup([](korvi::AppHandle) -> platform::Result<void> {
            std::cerr << "setup ran\n";
            return {};
        });
    korvi::Context context;
    context.identifier = identifier;
    korvi::WindowRecord main_window;
    main_window.label = "main";
    context.windows.push_back(main_window);
    auto app = builder.build(std::move(context));
    if (!app) {
        std::cerr << app.error().message << "\n";
        return 5;
    }
    if (auto started = app->start(); !started) return 5;
    if (!app->handle().window_labels().empty()) return 4;
    const int code = app->run_loop();
    return code == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--app") == 0) return run_app(argv[2]);
    if (argc < 2) return 2;
    korvi::SingleInstanceOptions options;
    options.identifier = argv[1];
    options.interface_name = interface_name;
    auto instance = korvi::SingleInstance::acquire(std::move(options));
    if (!instance) {
        std::cerr << instance.error().message << "\n";
        return 2;
    }
    if ((*instance)->role() == korvi::SingleInstance::Role::Primary) return 3;
    char buffer[PATH_MAX];
    const std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "";
    auto forwarded = (*instance)->forward(std::vector<std::string>(argv + 2, argv + argc), cwd);
    if (!forwarded) {
        std::cerr << forwarded.error().message << "\n";
        return 2;
    }
    return 0;
}
