// orvane-app: one window per Windows session, then the window's event loop until it closes.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <iostream>
#include <memory>

#include "orvane_app/actions.h"
#include "orvane_app/gui/dialogs.h"
#include "orvane_app/gui/window.h"
#include "orvane_app/headless.h"
#include "orvane_app/platform/single_instance.h"

using namespace orvane::app;

int main(int argc, char** argv) {
    // A scheduled task's sync: no window, no Qt.
    if (argc >= 2 && std::strcmp(argv[1], "--sync") == 0) {
        if (argc > 2) {
            std::cout << "orvane-app --sync takes nothing more\n";
            return 2;
        }
        return sync_without_window(std::cout);
    }
    QApplication application(argc, argv);
    gui::QtDialogs dialogs;

    if (platform::already_running()) {
        dialogs.show_box(gui::BoxKind::information, "Orvane is already open (look for it in the taskbar).");
        return 0;
    }

    std::unique_ptr<gui::App> window;
    try {
        window = std::make_unique<gui::App>(dialogs);
    } catch (const std::exception& error) {
        // The data folder or its log cannot be made: nothing else can work, so say why.
        dialogs.show_box(gui::BoxKind::error, orvane::error_kind(error) + ": " + error.what());
        return 1;
    }
    dialogs.set_parent(window.get());
    window->show();
    int status = application.exec();

    if (window->worker_running()) {
        // Closing does not wait for the worker. Ending here skips the destructors of the
        // objects it still uses (the app log, the window's shared state), so a worker in the
        // middle of a request can neither keep the process alive nor touch freed memory.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
