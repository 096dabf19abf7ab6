// The window through the app's real actions: Tally checks against tally-sim, pairing and
// Sync now against the upload test server, on loopback. Retry waits go to a FakeClock.
#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui_support.h"
#include "orvane/log/log.h"
#include "orvane/values/date.h"
#include "orvane_app/app_log.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "tally_sim/simulator.h"
#include "upload_server.h"

using namespace orvane;
using namespace orvane::app;
using namespace orvane::app::gui;
using namespace orvane::app::gui::testing;

namespace {

// init() registers this account, token and code with the test server. A test pairs either through
// the window, by typing CODE, or by writing ACCOUNT and DEVICE_TOKEN straight into the settings
// when pairing is not its subject or the server is out of reach.
const char* const ACCOUNT = "Friend Books";
const char* const DEVICE_TOKEN = "device-token-of-the-test";
const char* const CODE = "B2HN-W8ZC-5LTF";

// A port where nothing listens: one the simulator had and gave back.
int closed_port() {
    sim::Simulator gone;
    // The port is known only once the simulator has started, so it has to run briefly before it
    // can give the number back.
    int port = gone.start();
    gone.stop();
    return port;
}

sim::Options small_books(std::vector<std::string> names) {
    sim::Options options;
    // The count is read before the names are moved out on the next line; the other way round it
    // would be 0.
    options.companies = static_cast<int>(names.size());
    options.company_names = std::move(names);
    options.vouchers_per_day = 3;
    options.ledgers = 35;
    options.stock_items = 8;
    // A fixed last day keeps the books the same whatever day the test runs.
    options.through = Date{2024, 6, 30};
    return options;
}

}  // namespace

// Each private slot is one test, which QtTest runs between init() and cleanup(), so no test sees
// another's settings, server or window. The usual course is start_tally, prepare, open_window and,
// where needed, pair_window; then the test clicks, waits until the window is idle, and compares
// labels, pane lines, dialog boxes, saved settings and what the server holds. The order is fixed:
// prepare needs Tally's port and the server's address, and the window reads the settings that
// prepare saved.
class AppFlowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Home> home;
    std::unique_ptr<ScriptedDialogs> dialogs;
    // Stands in for the time the app's retries would wait: sleeps() lists the waits asked for, in
    // seconds, without the test spending them. Tests that measure how fast Stop works use
    // system_clock() instead.
    std::unique_ptr<orvane::testing::FakeClock> clock;
    std::unique_ptr<sim::Simulator> tally;
    std::unique_ptr<upload_server::Server> server;
    // Built on *dialogs and, in most tests, *clock, so it has to go before them; cleanup() keeps
    // to that.
    std::unique_ptr<App> app;

    void start_tally(std::vector<std::string> names = {"Alpha Traders", "Beta Stores"}) {
        tally = std::make_unique<sim::Simulator>(small_books(std::move(names)));
        tally->start();
    }

    // The record the window will load: Tally's port, the test server, and what the test adds.
    void prepare(int port, const std::function<void(AppSettings&)>& more = {}) {
        AppSettings settings = home->load();
        settings.tally_port = port;
        settings.server_url = server->url();
        // Runs last, so a test can override what was set above, as the tests with an unreachable
        // server do with server_url.
        if (more) more(settings);
        settings.save(home->path());
    }

    void open_window() {
        // Without a third argument only the actions run on the fake clock; the automatic sync test
        // passes the clock to the window as well.
        app = std::make_unique<App>(*dialogs, core_actions(*clock));
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        // Both conditions are needed: the label is filled with "checking..." while a check is
        // still running, and only text together with idle means the start-up check has reported. A
        // macro that fails in a helper leaves the helper, not the test that called it.
        QTRY_VERIFY_WITH_TIMEOUT(!text_of(widget<QLabel>(*app, "tally_status")).empty() && idle(*app), 20000);
    }

    void pair_window() {
        // The answer is queued before the click because the prompt takes it from `texts`; with
        // nothing queued the prompt counts as cancelled.
        dialogs->texts.push_back(std::string(CODE));
        click(*app, "pair");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        // The message may be evaluated even when the check passes, so it must not index an empty
        // list. A test that expects boxes before pairing has to clear them first.
        QVERIFY2(dialogs->boxes.empty(), dialogs->boxes.empty() ? "" : dialogs->boxes[0].text.c_str());
    }

private slots:
    // Tally is not started here, since some tests need a port where nothing answers and the others
    // choose their own companies.
    void init() {
        home = std::make_unique<Home>();
        dialogs = std::make_unique<ScriptedDialogs>();
        clock = std::make_unique<orvane::testing::FakeClock>();
        server = std::make_unique<upload_server::Server>();
        server->add_account(ACCOUNT, DEVICE_TOKEN);
        server->add_pairing_code(CODE, ACCOUNT);
        server->start();
    }

    void cleanup() {
        // A worker may still be running when a test fails halfway; the window is destroyed only
        // after it has ended.
        if (app) QTRY_VERIFY_WITH_TIMEOUT(!app->worker_running(), 30000);
        app.reset();
        // Not every test starts Tally, so the pointer may be null here, unlike the server, which
        // init() creates.
        if (tally) tally->stop();
        tally.reset();
        server->stop();
        server.reset();
        clock.reset();
        dialogs.reset();
        home.reset();
    }

    void opening_with_tally_closed() {
        // Kept in a variable because the help text and the log lines below must name this very
        // port.
        int port = closed_port();
        prepare(port);
        open_window();
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("not reachable (click Check Tally for help)"));
        // The same colour marks a failed sync in the status label.
        QCOMPARE(colour_of(widget<QLabel>(*app, "tally_status")), std::string("#b00020"));
        QVERIFY(dialogs->boxes.empty());
        // The quiet check at start-up is one attempt: no retry, no wait.
        QVERIFY(clock->sleeps().empty());
        QVERIFY(pane_lines(*app).empty());

        // Unlike the quiet check at start-up, a check the user asks for retries, explains itself
        // in a box and logs each retry.
        click(*app, "check_tally");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("not reachable"));
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::warning);
        std::string help = dialogs->boxes[0].text;
        std::string first = "Tally is not answering on port " + std::to_string(port) + ". Check that:";
        QCOMPARE(help.substr(0, help.find('\n')), first);
        QVERIFY(help.find("Port = " + std::to_string(port) + ".") != std::string::npos);
        // Pressed, the check tries three times; its waits went to the clock, not to the test's
        // time, and each retry was shown in the details as it came.
        QCOMPARE(clock->sleeps(), (std::vector<double>{10, 20}));
        std::vector<std::string> lines = pane_lines(*app);
        QCOMPARE(lines.size(), size_t(2));
        const std::string said = "Tally at http://localhost:" + std::to_string(port) + " did not answer (";
        for (std::size_t i = 0; i < 2; ++i) {
            QVERIFY2(lines[i].rfind(said, 0) == 0, lines[i].c_str());
            // The line announces the attempt to come: index 0 gives "trying again in 10 s (attempt
            // 2 of 3)", index 1 gives "20 s (attempt 3 of 3)". The last failure adds no such line,
            // hence two lines for three tries.
            const std::string tail = format("trying again in %d s (attempt %zu of 3)", i == 0 ? 10 : 20, i + 2);
            QVERIFY2(lines[i].ends_with(tail), lines[i].c_str());
        }
    }

    // Stop ends a check and a pairing that wait to try again: the waits are real here, and
    // Stop cuts them short.
    void stop_ends_a_check_and_a_pairing_waiting_on_retries() {
        int port = closed_port();
        // Both ends are unreachable, Tally for the first half of the test and the server for the
        // second.
        prepare(port, [&](AppSettings& s) { s.server_url = "http://127.0.0.1:" + std::to_string(closed_port()); });
        // Built by hand because open_window() would give the actions the fake clock, on which no
        // wait lasts long enough to be stopped.
        app = std::make_unique<App>(*dialogs, core_actions(system_clock()));
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        QTRY_VERIFY_WITH_TIMEOUT(!text_of(widget<QLabel>(*app, "tally_status")).empty() && idle(*app), 20000);
        // Looks at the last pane line only. A retry is logged before its wait begins, so once the
        // line is there the action is waiting or about to.
        auto waiting = [&](const std::string& start) {
            std::vector<std::string> lines = pane_lines(*app);
            return !lines.empty() && lines.back().rfind(start, 0) == 0;
        };

        click(*app, "check_tally");
        QTRY_VERIFY_WITH_TIMEOUT(waiting("Tally at "), 5000);
        QElapsedTimer stopped;
        stopped.start();
        click(*app, "stop");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 5000);
        // The first wait is 10 s, so idle within 3 s can only mean that Stop cut it short.
        QVERIFY2(stopped.elapsed() < 3000, "the check sat out its 10 s wait");
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("check stopped"));
        QCOMPARE(pane_lines(*app).back(), std::string("Stopped: the Tally check."));
        QVERIFY(dialogs->boxes.empty());

        dialogs->texts.push_back(std::string(CODE));
        click(*app, "pair");
        QTRY_VERIFY_WITH_TIMEOUT(waiting("POST pair failed (cannot reach the server"), 5000);
        // The one timer serves both halves; restart() sets it back to zero for the pairing.
        stopped.restart();
        click(*app, "stop");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 5000);
        QVERIFY2(stopped.elapsed() < 3000, "the pairing sat out its wait");
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Pairing stopped."));
        QCOMPARE(pane_lines(*app).back(), std::string("Stopped: the pairing."));
        QVERIFY(dialogs->boxes.empty());
        // A pairing that was stopped must leave nothing saved.
        QVERIFY(!home->load().paired());
    }

    // With the upload server down, no request of the session reaches it: the user hears so
    // after the start's own retries, with no second round of retries for an abort.
    void sync_with_the_server_down() {
        start_tally({"Alpha Traders"});
        // The server started by init() keeps running but is not used; the window is pointed at a
        // dead port instead.
        const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
        prepare(tally->port(), [&](AppSettings& s) {
            s.server_url = down;
            // Pairing through the window needs a server that answers, so the pairing is written
            // into the settings.
            s.set_pairing(ACCOUNT, DEVICE_TOKEN);
        });
        open_window();
        QCOMPARE(text_of(widget<QLabel>(*app, "server")), "Server: " + down);
        click(*app, "sync_now");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 30000);
        // These add up to 300 s, the 5 minutes named in the box below. More waits at the end would
        // mean that an abort was being retried too.
        QCOMPARE(clock->sleeps(), (std::vector<double>{10, 20, 30, 60, 60, 60, 60}));
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].text,
                 std::string("Could not reach the server (tried for 5 minutes). Check the internet connection and try "
                             "again later; the data on the server is unchanged."));
        std::vector<std::string> lines = pane_lines(*app);
        const auto retries = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("POST sync/start failed (cannot reach the server", 0) == 0;
        });
        // One line for each of the seven waits; the attempt after the last wait ends the sync and
        // is told in the box instead.
        QCOMPARE(retries, 7);
        for (const std::string& line : lines) QVERIFY2(line.find("abort") == std::string::npos, line.c_str());
        QVERIFY(text_of(widget<QLabel>(*app, "last_sync")).ends_with(", failed"));
    }

    // Stop during the retries of a sync ends it at once, not after the 5 minutes.
    void stop_during_the_retries_of_a_sync() {
        start_tally({"Alpha Traders"});
        prepare(tally->port(), [&](AppSettings& s) {
            s.server_url = "http://127.0.0.1:" + std::to_string(closed_port());
            s.set_pairing(ACCOUNT, DEVICE_TOKEN);
        });
        // On the system clock the first wait is a real one, which gives Stop something to
        // interrupt.
        app = std::make_unique<App>(*dialogs, core_actions(system_clock()));
        app->show();
        QTRY_VERIFY_WITH_TIMEOUT(!text_of(widget<QLabel>(*app, "tally_status")).empty() && idle(*app), 20000);
        click(*app, "sync_now");
        QTRY_VERIFY_WITH_TIMEOUT(!pane_lines(*app).empty() && pane_lines(*app).back().rfind("POST sync/start failed", 0) == 0,
                                 5000);
        QElapsedTimer stopped;
        stopped.start();
        click(*app, "stop");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 5000);
        QVERIFY2(stopped.elapsed() < 3000, "the sync sat out its wait");
        // A stopped sync shows a box to say what became of the data; a stopped check or pairing
        // shows none.
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].text, std::string("Sync stopped. The data on the server is unchanged."));
    }

    void checking_tally_ticks_and_saves_the_open_companies() {
        start_tally({"Alpha Traders", "Beta Stores"});
        prepare(tally->port());
        open_window();
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("OK: 2 companies open"));
        using Vars = std::vector<std::pair<std::string, bool>>;
        // Each pair is a company's name and whether its box is ticked, in the order shown.
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}, {"Beta Stores", true}}));
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
        QVERIFY(dialogs->boxes.empty());

        // Clearing every box and checking again ticks all of them again.
        for (QCheckBox* box : shown_boxes(*app))
            QTest::mouseClick(box, Qt::LeftButton);
        // Each click is saved at once, so after the last box the saved list is empty.
        QCOMPARE(home->load().companies, std::vector<std::string>{});
        click(*app, "check_tally");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        // An empty saved list counts as no choice made, so the check ticks every open company, as
        // it did when the window first opened.
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}, {"Beta Stores", true}}));
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
    }

    void a_saved_company_that_is_not_open() {
        start_tally({"Alpha Traders"});
        prepare(tally->port(), [](AppSettings& s) { s.companies = {"Alpha Traders", "Beta Stores"}; });
        open_window();
        using Vars = std::vector<std::pair<std::string, bool>>;
        // Only companies open in Tally get a box; the other saved one appears in the note alone.
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}}));
        auto* note = app->findChild<QLabel*>("missing_companies");
        QVERIFY(note);
        QCOMPARE(text_of(note), std::string("Not open in Tally now (open them to sync): Beta Stores"));
        // The saved choice survives the check although Beta Stores has no box, so it is not lost
        // while that company is closed in Tally.
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
    }

    void a_port_with_blanks_is_used_and_saved() {
        start_tally({"Alpha Traders"});
        // Starting from a dead port proves that the port typed below is the one used: with the
        // saved one the check would fail again.
        prepare(closed_port());
        open_window();
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("not reachable (click Check Tally for help)"));
        set_port_text(*app, QStringLiteral(" %1 ").arg(tally->port()));
        click(*app, "check_tally");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("OK: 1 companies open"));
        // Saved as the bare number, without the blanks around it.
        QCOMPARE(home->load().tally_port, tally->port());
    }

    void pairing() {
        start_tally({"Alpha Traders"});
        prepare(tally->port());
        open_window();

        // Nothing is queued in `texts`, so the prompt returns no code and the click ends there,
        // without a box.
        click(*app, "pair");  // cancelled
        QVERIFY(server->paired_devices().empty());
        QVERIFY(dialogs->boxes.empty());

        // A code of blanks only is answered, not cancelled: it brings an error box, yet no device
        // reaches the server.
        dialogs->texts.push_back(std::string("   "));
        click(*app, "pair");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].text, std::string("Pairing failed: enter the pairing code you were sent"));
        QVERIFY(server->paired_devices().empty());

        // pair_window() requires that there are no boxes, and the refused code above left one.
        dialogs->boxes.clear();
        pair_window();
        // Exactly one device also proves that the two earlier clicks paired nothing.
        QCOMPARE(server->paired_devices().size(), size_t(1));
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Paired as: Friend Books"));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Paired as Friend Books. You can sync now."));
        QCOMPARE(text_of(widget<QLabel>(*app, "server")), "Server: " + server->url());
        QCOMPARE(widget<QPushButton>(*app, "pair")->text(), QStringLiteral("Pair again..."));
        QVERIFY(widget<QPushButton>(*app, "unpair")->isEnabled());
        // Saved by the window, the token protected: never its clear text on disk.
        AppSettings saved = home->load();
        QCOMPARE(saved.friend_name, std::string(ACCOUNT));
        QVERIFY(saved.paired());
        QVERIFY(saved.token.find(DEVICE_TOKEN) == std::string::npos);

        // Unpairing forgets the pairing on this PC only: nothing goes to the server.
        dialogs->yes_no.push_back(true);
        click(*app, "unpair");
        // No waiting is needed, as unpairing finishes within the click and starts no worker.
        QVERIFY(!home->load().paired());
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Not paired yet: you need the code you were sent"));
        QCOMPARE(server->paired_devices().size(), size_t(1));
        QVERIFY(idle(*app));
    }

    void sync_now_to_the_end() {
        start_tally({"Alpha Traders", "Beta Stores"});
        prepare(tally->port());
        open_window();
        pair_window();

        // Every value the bar takes, out of its maximum at the time.
        auto* bar = widget<QProgressBar>(*app, "progress");
        std::vector<std::pair<int, int>> shown;
        // Connected before the click, so that no early value is missed. The maximum is read along
        // with each value, because a pair such as (1, 2) is meaningless against a later maximum.
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) { shown.emplace_back(value, bar->maximum()); });
        click(*app, "sync_now");
        QVERIFY(widget<QPushButton>(*app, "stop")->isEnabled());
        // Checked before any event is processed: the click itself enables Stop and sets the bar to
        // the two ticked companies.
        QCOMPARE(bar->maximum(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 60000);
        QVERIFY2(dialogs->boxes.empty(), dialogs->boxes.empty() ? "" : dialogs->boxes[0].text.c_str());

        // One company done out of two on the way, then the bar full.
        QVERIFY(std::find(shown.begin(), shown.end(), std::pair{1, 2}) != shown.end());
        QCOMPARE(shown.back(), (std::pair{2, 2}));
        QCOMPARE(bar->value(), bar->maximum());
        std::string status = text_of(widget<QLabel>(*app, "status"));
        // Only the start and the end of the text are compared, since the number of vouchers
        // depends on the generated books.
        QVERIFY2(status.rfind("Done: 2 companies, ", 0) == 0, status.c_str());
        QVERIFY2(status.find(" vouchers: all checks OK") != std::string::npos, status.c_str());
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string("#1a7f37"));

        std::vector<std::string> lines = pane_lines(*app);
        QVERIFY(lines.front().rfind("--- Sync started ", 0) == 0);
        auto checks = std::find(lines.begin(), lines.end(), "Checks against Tally:");
        QVERIFY(checks != lines.end());
        // Without this the loop below would pass on an empty list of checks.
        QVERIFY(checks + 1 != lines.end());
        // Runs to the end of the pane, so the checks also have to be the last thing logged.
        for (auto line = checks + 1; line != lines.end(); ++line) QVERIFY2(line->rfind("  ", 0) == 0, line->c_str());
        // A check line reaches the pane only once, indented under the heading.
        for (auto line = lines.begin(); line != checks; ++line) QVERIFY2(line->rfind("check: ", 0) != 0, line->c_str());

        AppSettings saved = home->load();
        // Must pass before last_sync is dereferenced below.
        QVERIFY(saved.last_sync);
        QCOMPARE(saved.last_sync->status, std::string("ok"));
        QCOMPARE(text_of(widget<QLabel>(*app, "last_sync")),
                 "Last sync: " + label_time(saved.last_sync->at) + ", OK");
        QCOMPARE(server->live_companies(ACCOUNT), (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
    }

    // The automatic sync through the real actions: due a minute after the window opens, it
    // loads the ticked company into the server and records its start on the window's clock;
    // with the server gone, the next one fails without a box and is planned half an hour on.
    void automatic_sync_to_the_server() {
        // Two companies are open and one is ticked, so the result shows that the automatic sync
        // keeps to the saved choice.
        start_tally({"Alpha Traders", "Beta Stores"});
        prepare(tally->port(), [&](AppSettings& s) {
            s.set_pairing(ACCOUNT, DEVICE_TOKEN);
            s.companies = {"Alpha Traders"};
            s.auto_sync = true;
            s.auto_sync_hours = 2;
        });
        // Set before the window is built, because the first sync is planned from the clock at
        // opening: 09:05 plus one minute gives 09:06.
        clock->set_now(DateTime{Date{2024, 4, 1}, 9, 5, 0});
        app = std::make_unique<App>(*dialogs, core_actions(*clock), *clock);
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        QTRY_VERIFY_WITH_TIMEOUT(!text_of(widget<QLabel>(*app, "tally_status")).empty() && idle(*app), 20000);
        auto* next = widget<QLabel>(*app, "next_sync");
        QCOMPARE(text_of(next), std::string("Next sync: 01-Apr-2024 09:06"));
        QVERIFY(server->live_companies(ACCOUNT).empty());

        clock->set_now(DateTime{Date{2024, 4, 1}, 9, 6, 0});
        // idle() is already true before the sync begins, so the wait also needs the saved result.
        QTRY_VERIFY_WITH_TIMEOUT(home->load().last_sync.has_value() && idle(*app), 60000);
        QVERIFY2(dialogs->boxes.empty(), dialogs->boxes.empty() ? "" : dialogs->boxes[0].text.c_str());
        QCOMPARE(server->live_companies(ACCOUNT), std::vector<std::string>{"Alpha Traders"});
        AppSettings saved = home->load();
        QCOMPARE(saved.last_sync->at.iso(), std::string("2024-04-01 09:06:00"));
        QCOMPARE(saved.last_sync->status, std::string("ok"));
        QCOMPARE(pane_lines(*app).front(), std::string("--- Automatic sync started 01-Apr-2024 09:06 ---"));
        // Counted from the start of the sync: 09:06 plus the 2 hours set above.
        QCOMPARE(text_of(next), std::string("Next sync: 01-Apr-2024 11:06"));

        server->stop();
        clock->set_now(DateTime{Date{2024, 4, 1}, 11, 6, 0});
        // last_sync already holds "ok" from the first run, so the wait has to be for the new word
        // and not merely for a value.
        QTRY_VERIFY_WITH_TIMEOUT(home->load().last_sync->status == "failed" && idle(*app), 60000);
        QVERIFY(dialogs->boxes.empty());
        const std::string status = text_of(widget<QLabel>(*app, "status"));
        QVERIFY2(status.rfind("Automatic sync did not finish: could not reach the server", 0) == 0, status.c_str());
        // Half an hour after 11:06; a sync that succeeded would have put the next one at 13:06.
        QCOMPARE(text_of(next), std::string("Next sync: 01-Apr-2024 11:36"));
    }

    void stop_during_a_sync() {
        start_tally({"Alpha Traders", "Beta Stores"});
        prepare(tally->port());
        open_window();
        pair_window();
        // Every voucher answer takes a while, so Stop comes while the first company runs.
        sim::Fault slow;
        slow.kind = sim::FaultKind::stall;
        // The stall is limited to voucher answers, so the start-up check and the pairing, already
        // done, and the masters of the sync are not slowed.
        slow.object_type = "Voucher";
        slow.nth = 1;
        slow.times = 0;
        slow.millis = 150;
        tally->add_fault(slow);

        click(*app, "sync_now");
        // Waits for a sign that the sync is under way, either the status of the first company or a
        // second pane line. Stopping earlier would test a sync that had not begun its work.
        QTRY_VERIFY_WITH_TIMEOUT(text_of(widget<QLabel>(*app, "status")).rfind("Company 1 of 2", 0) == 0 ||
                                     pane_lines(*app).size() > 1,
                                 20000);
        click(*app, "stop");
        // Disabled by the click itself, so Stop cannot be pressed twice while the current step
        // ends.
        QVERIFY(!widget<QPushButton>(*app, "stop")->isEnabled());
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Stopping after the current step..."));
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 60000);
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].text, std::string("Sync stopped. The data on the server is unchanged."));
        QCOMPARE(pane_lines(*app).back(), std::string("Stopped: sync stopped. The data on the server is unchanged."));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Sync did not finish."));
        // The time before it varies, so only the last 9 characters, ", stopped", are compared.
        QCOMPARE(text_of(widget<QLabel>(*app, "last_sync")).substr(text_of(widget<QLabel>(*app, "last_sync")).size() - 9),
                 std::string(", stopped"));
        // Stopped before finish, the sync has made none of its rows live.
        QVERIFY(server->live_companies(ACCOUNT).empty());
    }

    void a_failed_sync_leaves_the_window_idle() {
        start_tally({"Alpha Traders"});
        prepare(tally->port());
        open_window();
        pair_window();
        // The server fails every finish: its retries wait on the fake clock, then the run ends.
        // The window does not claim the data is unchanged: the server had it when it failed.
        server->add_fault(upload_server::Fault::with_status("finish", 1, 500, 10));

        click(*app, "sync_now");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 60000);
        const std::string message =
            "the server had a problem while it was taking the new data. The server may or may not have taken the new "
            "data; the next sync will settle it.";
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::error);
        // The box and the pane carry one message; the box starts it with a capital, while in the
        // pane it follows "Stopped: " in lower case.
        QCOMPARE(dialogs->boxes[0].text, "T" + message.substr(1));
        QCOMPARE(pane_lines(*app).back(), "Stopped: " + message);
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Sync did not finish."));
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string("#b00020"));
        std::string label = text_of(widget<QLabel>(*app, "last_sync"));
        // The size is tested first because size() - 8 would wrap round on a shorter label.
        QVERIFY2(label.size() > 8 && label.substr(label.size() - 8) == ", failed", label.c_str());
        QVERIFY(server->live_companies(ACCOUNT).empty());

        // Usable again: the next sync goes through.
        server->clear_faults();
        click(*app, "sync_now");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 60000);
        // Still the one box of the failed sync, so the second sync added none.
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(server->live_companies(ACCOUNT), std::vector<std::string>{"Alpha Traders"});
    }

    void an_unreadable_token_is_an_unexpected_error() {
        start_tally({"Alpha Traders"});
        // Paired, but the saved token is no Base64: the core lets that error through.
        prepare(tally->port(), [](AppSettings& s) {
            s.friend_name = ACCOUNT;
            s.token = "%%% not base64 %%%";
        });
        // Attached before the window opens, so it collects what the app logs from then on, the
        // sync's error included.
        orvane::testing::MemoryLog lines(app_log());
        open_window();
        // The token is first needed here; opening the window and checking Tally worked without it.
        click(*app, "sync_now");
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        std::filesystem::path logs = home->path() / "logs";
        // Gives the path the platform's own separators, so that it matches the text in the box on
        // Windows too.
        logs.make_preferred();
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        const std::string& shown = dialogs->boxes[0].text;
        QVERIFY2(shown.rfind("Unexpected error (", 0) == 0, shown.c_str());
        QVERIFY2(shown.ends_with("); details are in " + logs.string()), shown.c_str());
        bool logged = false;
        for (const orvane::testing::LogRecord& record : lines.records())
            logged = logged || (record.level == LogLevel::error && record.message.rfind("sync\n", 0) == 0);
        // The box gives only a short text, so the details it points to must be in the log, as an
        // error entry headed "sync".
        QVERIFY(logged);
        QVERIFY(!home->load().last_sync);  // nothing is recorded for an error outside the table
    }

    void the_window_keeps_working_while_tally_is_slow() {
        start_tally({"Alpha Traders"});
        prepare(tally->port());
        open_window();
        sim::Fault stall;
        stall.kind = sim::FaultKind::stall;
        stall.millis = 3000;
        // Added after the window has opened, so the stall meets the check clicked below and not
        // the one at start-up.
        tally->add_fault(stall);
        const std::size_t asked = tally->requests().size();
        // The number of bytes sent so far. As long as it does not change, Tally has not released
        // its answer, which the test relies on further down.
        const std::uint64_t sent = tally->bytes_sent();

        click(*app, "check_tally");
        QVERIFY(app->worker_running());
        // Checking Tally: nothing that starts work is usable, Stop is; the port entry is.
        for (const char* name : {"check_tally", "pair", "sync_now", "unpair"})
            QVERIFY2(!widget<QPushButton>(*app, name)->isEnabled(), name);
        QVERIFY(widget<QPushButton>(*app, "stop")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(tally->requests().size() > asked, 20000);  // Tally holds the answer now

        // While the answer is held back, timers fire and input reaches the widgets.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // At 50 ms a tick, the five ticks awaited below take about a quarter of a second, well
        // within the 3 s stall. A blocked event loop would give none.
        ticker.start(50);
        auto* entry = widget<QLineEdit>(*app, "port");
        QVERIFY(entry->isEnabled());
        // Moves the cursor to the end, so that the 7 is appended to the port.
        QTest::keyClick(entry, Qt::Key_End);
        QTest::keyClicks(entry, "7");
        QTRY_VERIFY(ticks >= 5);
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("checking..."));
        QCOMPARE(entry->text(), QString::number(tally->port()) + "7");

        // Closing now asks; No leaves the check running and the window open.
        dialogs->yes_no.push_back(false);
        // close() returns false when the window turns the close event down. The answer No has to
        // be queued before this call, which asks the question.
        QVERIFY(!app->close());
        QCOMPARE(dialogs->questions.size(), size_t(1));
        QVERIFY(app->isVisible());

        // All of that happened while Tally still held its answer.
        QCOMPARE(tally->bytes_sent(), sent);
        QVERIFY(app->worker_running());

        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 20000);
        // The check finished on the port it started with, although the entry had an extra 7 by
        // then.
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("OK: 1 companies open"));
        QVERIFY(dialogs->boxes.empty());
    }

    void a_sync_goes_on_showing_while_tally_holds_an_answer() {
        start_tally({"Alpha Traders", "Beta Stores"});
        prepare(tally->port());
        open_window();
        pair_window();
        // Groups are asked once per company: the second request is Beta Stores' first master.
        sim::Fault stall;
        stall.kind = sim::FaultKind::stall;
        stall.object_type = "Group";
        stall.nth = 2;
        stall.millis = 3000;
        tally->add_fault(stall);
        // Matches the company as well as the type, since the Group request of Alpha Traders must
        // not end the wait.
        auto asked_for_beta_groups = [&] {
            for (const sim::RequestRecord& request : tally->requests()) {
                if (request.object_type == "Group" && request.company == std::optional<std::string>("Beta Stores")) return true;
            }
            return false;
        };

        click(*app, "sync_now");
        QTRY_VERIFY_WITH_TIMEOUT(asked_for_beta_groups(), 20000);
        // Taken once the held request has arrived, so from here on neither number may change until
        // the stall ends.
        const std::size_t asked = tally->requests().size();
        const std::uint64_t sent = tally->bytes_sent();

        // Meanwhile the window takes the worker's events off the queue: the first company done,
        // its log lines in the pane, the second company begun.
        auto* bar = widget<QProgressBar>(*app, "progress");
        // Alpha Traders is done and Beta Stores is waiting for its first answer, so the bar has to
        // stand at 1 of 2.
        QTRY_VERIFY(bar->value() == 1 && bar->maximum() == 2);
        auto pane_has_beta = [&] {
            std::vector<std::string> lines = pane_lines(*app);
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("Beta Stores: books from ", 0) == 0; });
        };
        QTRY_VERIFY(pane_has_beta());
        QVERIFY(widget<QPushButton>(*app, "stop")->isEnabled());
        // And the user's input: a box cleared during the sync is saved at once.
        QList<QCheckBox*> boxes = shown_boxes(*app);
        QCOMPARE(boxes.size(), 2);
        // The second box is Beta Stores, the very company being read at this moment.
        QTest::mouseClick(boxes[1], Qt::LeftButton);
        QCOMPARE(home->load().companies, std::vector<std::string>{"Alpha Traders"});

        // All of that happened while Tally still held its answer.
        QCOMPARE(tally->requests().size(), asked);
        QCOMPARE(tally->bytes_sent(), sent);
        // With the counts above, this proves that the window was updated during the sync and not
        // after it.
        QVERIFY(app->worker_running());

        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 60000);
        QVERIFY2(dialogs->boxes.empty(), dialogs->boxes.empty() ? "" : dialogs->boxes[0].text.c_str());
        std::string status = text_of(widget<QLabel>(*app, "status"));
        QVERIFY2(status.rfind("Done: 2 companies, ", 0) == 0, status.c_str());
        // The sync kept the choice it started with; the new one is for the next sync.
        QCOMPARE(server->live_companies(ACCOUNT), (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
        // The finished sync must not write its own list of companies back over the choice made
        // meanwhile.
        QCOMPARE(home->load().companies, std::vector<std::string>{"Alpha Traders"});
    }
};

// Creates the application object and runs the private slots in the order they are declared. The
// include after it brings in the code moc generates for a Q_OBJECT class declared in a .cpp file;
// without it the test does not link.
QTEST_MAIN(AppFlowTest)
#include "app_flow_test.moc"
