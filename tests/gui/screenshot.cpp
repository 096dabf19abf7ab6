// gui-screenshot: the window after a successful sync against tally-sim and the upload test
// server, saved as a PNG. scripts/screenshot runs it in a virtual X display.
//
//   gui-screenshot OUT.png
#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <string>

#include "orvane_app/gui/dialogs.h"
#include "orvane_app/gui/window.h"
#include "orvane_app/settings.h"
#include "tally_sim/simulator.h"
#include "upload_server.h"

using namespace orvane;
using namespace orvane::app;

namespace {

// Gives the pairing code when asked, and reports any box: the picture is only worth taking
// when nothing went wrong.
class Answers final : public gui::Dialogs {
public:
    void show_box(gui::BoxKind, const std::string& text) override {
        std::fprintf(stderr, "gui-screenshot: the window showed a box: %s\n", text.c_str());
        failed = true;
    }
    bool ask_yes_no(const std::string&) override { return true; }
    std::optional<std::string> ask_text(const std::string&) override { return std::string("B2HN-W8ZC-5LTF"); }
    bool failed = false;
};

bool wait_until(const std::function<bool()>& done, int millis) {
    QDeadlineTimer deadline(millis);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

bool idle(gui::App& app) {
    auto* check = app.findChild<QWidget*>("check_tally");
    return !app.worker_running() && check && check->isEnabled();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gui-screenshot OUT.png\n");
        return 2;
    }
    QApplication application(argc, argv);
    QTemporaryDir home;
    qputenv("ORVANE_HOME", home.path().toUtf8());

    sim::Options books;
    books.companies = 3;
    books.vouchers_per_day = 12;
    books.through = Date{2024, 9, 30};
    sim::Simulator tally(books);
    tally.start();
    upload_server::Server server;
    server.add_account("Sharma Accounts", "device-token-for-the-picture");
    server.add_pairing_code("B2HN-W8ZC-5LTF", "Sharma Accounts");
    server.start();

    {
        AppSettings settings = AppSettings::load(home.path().toStdString());
        settings.tally_port = tally.port();
        settings.server_url = server.url();
        settings.save(home.path().toStdString());
    }

    Answers answers;
    gui::App app(answers);
    app.show();
    bool ok = wait_until([&] { return app.findChild<QLabel*>("tally_status")->text().startsWith("OK") && idle(app); }, 30000);
    if (ok) {
        app.pair();
        ok = wait_until([&] { return idle(app); }, 30000);
    }
    if (ok && !answers.failed) {
        app.start_sync();
        ok = wait_until([&] { return idle(app); }, 120000);
    }
    if (!ok || answers.failed) {
        std::fprintf(stderr, "gui-screenshot: the sync did not end well; no picture taken\n");
        return 1;
    }
    // The automatic sync on, as a bookkeeper leaves it, so that the picture shows its next time.
    app.set_auto_sync(true, 4);
    // The finished sync as the user sees it last: a window wide and tall enough for the
    // outcome and the whole check report, which the Details pane shows from its heading down,
    // rather than a slice of the month-by-month lines above it.
    app.resize(900, 860);
    wait_until([] { return false; }, 100);
    if (auto* details = app.findChild<QPlainTextEdit*>("details")) {
        details->verticalScrollBar()->setValue(details->verticalScrollBar()->maximum());
        QTextCursor heading = details->document()->find(QStringLiteral("Checks against Tally:"));
        if (!heading.isNull()) {
            details->setTextCursor(heading);
            details->ensureCursorVisible();
            heading.clearSelection();  // shown, not highlighted
            details->setTextCursor(heading);
        }
    }
    // Let the last repaint land before the picture.
    wait_until([] { return false; }, 300);

    QPixmap picture;
    if (QScreen* screen = app.windowHandle() ? app.windowHandle()->screen() : nullptr)
        picture = screen->grabWindow(app.winId());
    if (picture.isNull()) picture = app.grab();
    if (!picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "gui-screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("gui-screenshot: %dx%d written to %s\n", picture.width(), picture.height(), argv[1]);
    tally.stop();
    server.stop();
    return 0;
}
