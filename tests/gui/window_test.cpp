// The window's own behaviour, with actions that the test scripts: layout and texts, the port
// entry, the company boxes, the event handling, the details pane, closing and failures.
// tests/gui/app_flow_test.cpp drives the same window through the real actions against
// tally-sim and the upload test server.
#include <QScrollBar>
#include <QSpinBox>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "gui_support.h"
#include "orvane/log/log.h"
#include "orvane/values/date.h"
#include "orvane/values/errors.h"
#include "orvane_app/app_log.h"
#include "orvane_app/auto_sync.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

using namespace orvane;
using namespace orvane::app;
using namespace orvane::app::gui;
using namespace orvane::app::gui::testing;

namespace {

// A door the scripted work waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

const char* const TALLY_DOWN = "Tally is not answering on port 9000. Check that:";

// Actions whose answers the test sets; each counts its calls.
struct Script {
    std::vector<std::string> open = {"Alpha Traders", "Beta Stores"};
    std::function<void()> before_tally;
    std::function<std::string(AppSettings&, const std::string&, Log&, CancelFlag&)> pair;
    std::function<SyncResult(AppSettings&, Log&, const SyncWatch&, CancelFlag&)> sync;
    std::atomic<int> tally_calls{0};
    std::atomic<int> last_port{0};
    std::vector<bool> quick;  // each check's `quick`, in call order

    Actions actions() {
        Actions actions;
        actions.tally_companies = [this](int port, bool is_quick, Log&, CancelFlag&) {
            quick.push_back(is_quick);
            ++tally_calls;
            last_port = port;
            if (before_tally) before_tally();
            return open;
        };
        actions.pair = [this](AppSettings& s, const std::string& code, Log& log, CancelFlag& cancel) {
            return pair(s, code, log, cancel);
        };
        actions.run_sync = [this](AppSettings& s, Log& log, const SyncWatch& watch, CancelFlag& cancel) {
            return sync(s, log, watch, cancel);
        };
        return actions;
    }
};

void pair_settings(const Home& home, const std::vector<std::string>& companies = {"Alpha Traders"}) {
    AppSettings settings = home.load();
    settings.set_pairing("Friend Books", "device-token-1");
    settings.companies = companies;
    settings.save(home.path());
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Home> home;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<Script> script;
    std::unique_ptr<App> app;

    // Opens the window and waits for the quiet start-up check to end.
    void open_window() {
        app = std::make_unique<App>(*dialogs, script->actions());
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        QTRY_VERIFY_WITH_TIMEOUT(script->tally_calls > 0 && idle(*app), 5000);
    }

private slots:
    void init() {
        home = std::make_unique<Home>();
        dialogs = std::make_unique<ScriptedDialogs>();
        script = std::make_unique<Script>();
    }

    void cleanup() {
        if (app) QTRY_VERIFY_WITH_TIMEOUT(!app->worker_running(), 10000);
        app.reset();
        script.reset();
        dialogs.reset();
        home.reset();
    }

    void opens_with_its_title_sizes_and_first_texts() {
        script->before_tally = [] { throw AppError(TALLY_DOWN); };
        open_window();
        QCOMPARE(app->windowTitle(), QStringLiteral("Orvane 1.0.0"));
        QCOMPARE(app->minimumSize(), QSize(560, 560));
        QCOMPARE(app->size(), QSize(640, 640));
        QCOMPARE(widget<QLineEdit>(*app, "port")->text(), QStringLiteral("9000"));
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Not paired yet: you need the code you were sent"));
        QCOMPARE(colour_of(widget<QLabel>(*app, "pairing")), std::string("#b35900"));
        QCOMPARE(widget<QPushButton>(*app, "pair")->text(), QStringLiteral("Pair this PC..."));
        QVERIFY(!widget<QPushButton>(*app, "unpair")->isEnabled());
        QVERIFY(!widget<QPushButton>(*app, "stop")->isEnabled());
        QCOMPARE(text_of(widget<QLabel>(*app, "last_sync")), std::string("Never synced from this PC."));
        QCOMPARE(colour_of(widget<QLabel>(*app, "last_sync")), std::string("#555"));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string());
        QVERIFY(pane_lines(*app).empty());
        QVERIFY(widget<QPlainTextEdit>(*app, "details")->isReadOnly());

        // The quiet check failed: red label, no box, and the company area keeps its hint.
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("not reachable (click Check Tally for help)"));
        QCOMPARE(colour_of(widget<QLabel>(*app, "tally_status")), std::string("#b00020"));
        QVERIFY(dialogs->boxes.empty());
        QStringList headings;
        for (QLabel* label : app->findChildren<QLabel*>()) {
            if (label->font().bold() && label->font().pointSize() == 10) headings << label->text();
        }
        QCOMPARE(headings, (QStringList{"1. Tally on this PC", "2. Companies to sync", "3. This PC", "Details"}));
        auto* area = widget<QWidget>(*app, "company_area");
        QCOMPARE(area->findChildren<QLabel*>().size(), 1);
        QCOMPARE(area->findChildren<QLabel*>().front()->text(), QStringLiteral("(click Check Tally)"));

        // Pressing Check Tally shows the help in a warning box.
        click(*app, "check_tally");
        QTRY_VERIFY(idle(*app));
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("not reachable"));
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::warning);
        QCOMPARE(dialogs->boxes[0].text, std::string(TALLY_DOWN));
        // The quiet check asked for the quick one; the pressed one for the full retries.
        QCOMPARE(script->quick, (std::vector<bool>{true, false}));
    }

    void layout_fills_the_window_and_grows_with_it() {
        open_window();
        // Where a widget sits in the window.
        auto place = [&](const char* name) {
            QWidget* w = widget<QWidget>(*app, name);
            return QRect(w->mapTo(app.get(), QPoint(0, 0)), w->size());
        };
        auto* pane = widget<QPlainTextEdit>(*app, "details");
        const int ten_lines = 10 * pane->fontMetrics().lineSpacing();
        for (QSize size : {QSize(640, 640), QSize(800, 800), QSize(560, 560)}) {
            app->resize(size);
            QTRY_COMPARE(app->size(), size);
            QTRY_COMPARE(place("details").right(), size.width() - 13);
            const QString at = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            QRect port_label;
            for (QLabel* label : app->findChildren<QLabel*>()) {
                if (label->text() == QStringLiteral("Port:")) port_label = QRect(label->mapTo(app.get(), QPoint(0, 0)), label->size());
            }
            // Full-width places keep 12 px at the sides.
            for (const char* name : {"company_box", "progress", "details"}) {
                QVERIFY2(place(name).left() == 12 && place(name).width() == size.width() - 24, qPrintable(at + name));
            }
            QCOMPARE(place("unpair").right(), size.width() - 13);
            QCOMPARE(place("pair").right() + 1 + 6, place("unpair").left());
            // The details pane takes the room left, down to 12 px above the bottom, and still
            // shows its ten lines at the smallest size.
            QCOMPARE(place("details").bottom(), size.height() - 13);
            QVERIFY2(place("details").height() >= ten_lines, qPrintable(at));
            // The rows above keep their places whatever the size.
            QCOMPARE(port_label.left(), 12);
            QCOMPARE(place("port").left(), port_label.right() + 1 + 4);
            QCOMPARE(place("check_tally").left(), place("port").right() + 1 + 8);
            QCOMPARE(place("tally_status").left(), place("check_tally").right() + 1 + 10);
            QCOMPARE(place("stop").left(), place("sync_now").right() + 1 + 8);
            QCOMPARE(place("last_sync").left(), place("stop").right() + 1 + 8 + 8);
            // The automatic sync's row under Sync now, from the left margin; the spin box is
            // its tallest widget.
            QCOMPARE(place("auto_sync").left(), 12);
            QCOMPARE(place("auto_sync_hours").top(), place("sync_now").bottom() + 1 + 4);
            QCOMPARE(place("auto_sync_hours").left(), place("auto_sync").right() + 1 + 4);
            QVERIFY2(place("auto_sync").top() >= place("auto_sync_hours").top() &&
                         place("auto_sync").bottom() <= place("auto_sync_hours").bottom(),
                     qPrintable(at));
            QCOMPARE(place("progress").top(), place("auto_sync_hours").bottom() + 1 + 4 + 4);
            QCOMPARE(place("status").top(), place("progress").bottom() + 1 + 2);
            QVERIFY2(place("last_sync").width() <= 380, qPrintable(at));
            QVERIFY2(place("status").width() <= 600, qPrintable(at));
        }
        // Sync now in the big style: 8 px of room inside on every side.
        auto* sync = widget<QPushButton>(*app, "sync_now");
        QCOMPARE(sync->font().pointSize(), 11);
        QVERIFY(sync->font().bold());
        QPushButton plain(sync->text());
        plain.setFont(sync->font());
        QCOMPARE(sync->size(), plain.sizeHint() + QSize(16, 16));
        QCOMPARE(pane->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(pane->font().pointSize(), 9);
    }

    void last_sync_label_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("ok") << "ok" << "Last sync: 05-Mar-2024 14:07, OK";
        QTest::newRow("checks_failed") << "checks_failed" << "Last sync: 05-Mar-2024 14:07, loaded, checks differ";
        QTest::newRow("partial") << "partial" << "Last sync: 05-Mar-2024 14:07, partly loaded";
        QTest::newRow("failed") << "failed" << "Last sync: 05-Mar-2024 14:07, failed";
        QTest::newRow("cancelled") << "cancelled" << "Last sync: 05-Mar-2024 14:07, stopped";
        QTest::newRow("unknown word") << "odd" << "Last sync: 05-Mar-2024 14:07, odd";
    }
    void last_sync_label() {
        QFETCH(QString, status);
        QFETCH(QString, label);
        AppSettings settings = home->load();
        settings.last_sync = LastSync{DateTime{Date{2024, 3, 5}, 14, 7, 59}, status.toStdString(), "1 companies"};
        settings.save(home->path());
        open_window();
        QCOMPARE(widget<QLabel>(*app, "last_sync")->text(), label);
    }

    void port_entry_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("used");  // 0: refused
        QTest::newRow("blanks around 9001") << " 9001 " << 9001;
        QTest::newRow("65535") << "65535" << 65535;
        QTest::newRow("not a number") << "x" << 0;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("70000") << "70000" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("digits and letters") << "90a1" << 0;
        QTest::newRow("negative") << "-9000" << 0;
        QTest::newRow("huge") << "99999999999999999999" << 0;
    }
    void port_entry() {
        QFETCH(QString, text);
        QFETCH(int, used);
        pair_settings(*home);  // so that Sync now can be pressed
        open_window();
        int calls = script->tally_calls;
        set_port_text(*app, text);
        click(*app, "check_tally");
        QTRY_VERIFY(idle(*app));
        if (used) {
            QCOMPARE(script->tally_calls.load(), calls + 1);
            QCOMPARE(script->last_port.load(), used);
            QCOMPARE(home->load().tally_port, used);
            QVERIFY(dialogs->boxes.empty());
        } else {
            QCOMPARE(script->tally_calls.load(), calls);
            QCOMPARE(dialogs->boxes.size(), size_t(1));
            QCOMPARE(dialogs->boxes[0].kind, BoxKind::error);
            QCOMPARE(dialogs->boxes[0].text, std::string("The port must be a number, usually 9000."));
            QCOMPARE(home->load().tally_port, 9000);
            // Sync now reads the port first, and stops there too.
            click(*app, "sync_now");
            QCOMPARE(dialogs->boxes.size(), size_t(2));
            QCOMPARE(dialogs->boxes[1].text, std::string("The port must be a number, usually 9000."));
            QVERIFY(idle(*app));
        }
    }

    void company_boxes() {
        // First check with nothing saved: every open company ticked, all saved at once.
        script->open = {"Alpha Traders", "Beta Stores", "Gamma Mills"};
        open_window();
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("OK: 3 companies open"));
        QCOMPARE(colour_of(widget<QLabel>(*app, "tally_status")), std::string("#1a7f37"));
        using Vars = std::vector<std::pair<std::string, bool>>;
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}, {"Beta Stores", true}, {"Gamma Mills", true}}));
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Beta Stores", "Gamma Mills"}));
        QVERIFY(!app->findChild<QLabel*>("missing_companies"));

        // A click on a box saves the choice in box order.
        auto boxes = shown_boxes(*app);
        QCOMPARE(boxes.size(), 3);
        QTest::mouseClick(boxes[1], Qt::LeftButton);
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Gamma Mills"}));

        // Clearing every box leaves nothing chosen, and the next check ticks all again.
        QTest::mouseClick(boxes[0], Qt::LeftButton);
        QTest::mouseClick(boxes[2], Qt::LeftButton);
        QCOMPARE(home->load().companies, std::vector<std::string>{});
        click(*app, "check_tally");
        QTRY_VERIFY(idle(*app));
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}, {"Beta Stores", true}, {"Gamma Mills", true}}));
        QCOMPARE(home->load().companies.size(), size_t(3));

        // A check that fails leaves the boxes as they were.
        QTest::mouseClick(shown_boxes(*app)[2], Qt::LeftButton);
        script->before_tally = [] { throw AppError(TALLY_DOWN); };
        click(*app, "check_tally");
        QTRY_VERIFY(idle(*app));
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("not reachable"));
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}, {"Beta Stores", true}, {"Gamma Mills", false}}));
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Beta Stores"}));
    }

    void names_are_shown_as_they_stand() {
        // "&" marks a shortcut in a button's text and "<" starts markup in a label's.
        AppSettings settings = home->load();
        settings.set_pairing("<b>Friend</b> & Co", "device-token-1");
        settings.companies = {"Sharma & Sons", "A<B> Ltd", "Gone & <i>Away</i>"};
        settings.save(home->path());
        script->open = {"Sharma & Sons", "A<B> Ltd"};
        open_window();
        QList<QCheckBox*> boxes = shown_boxes(*app);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0]->text(), QStringLiteral("Sharma && Sons"));
        QCOMPARE(boxes[1]->text(), QStringLiteral("A<B> Ltd"));
        QTest::mouseClick(boxes[0], Qt::LeftButton);
        QCOMPARE(home->load().companies, (std::vector<std::string>{"A<B> Ltd", "Gone & <i>Away</i>"}));
        for (const char* name : {"pairing", "missing_companies", "status", "last_sync", "tally_status"}) {
            QVERIFY2(widget<QLabel>(*app, name)->textFormat() == Qt::PlainText, name);
        }
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Paired as: <b>Friend</b> & Co"));
        QCOMPARE(text_of(widget<QLabel>(*app, "missing_companies")),
                 std::string("Not open in Tally now (open them to sync): Gone & <i>Away</i>"));
    }

    void saved_companies_not_open() {
        AppSettings settings = home->load();
        settings.companies = {"Zeta Works", "Alpha Traders", "Omega Ltd"};
        settings.save(home->path());
        script->open = {"Alpha Traders", "Beta Stores"};
        open_window();
        using Vars = std::vector<std::pair<std::string, bool>>;
        QCOMPARE(app->company_vars(), (Vars{{"Alpha Traders", true}, {"Beta Stores", false}}));
        auto* note = app->findChild<QLabel*>("missing_companies");
        QVERIFY(note);
        QCOMPARE(text_of(note), std::string("Not open in Tally now (open them to sync): Zeta Works; Omega Ltd"));
        QCOMPARE(colour_of(note), std::string("#b35900"));
        // The open ones first, then the missing ones in their saved order.
        QCOMPARE(home->load().companies, (std::vector<std::string>{"Alpha Traders", "Zeta Works", "Omega Ltd"}));
        // Ticking Beta keeps the missing ones after the open ones.
        auto boxes = shown_boxes(*app);
        QTest::mouseClick(boxes[1], Qt::LeftButton);
        QCOMPARE(home->load().companies,
                 (std::vector<std::string>{"Alpha Traders", "Beta Stores", "Zeta Works", "Omega Ltd"}));
    }

    void pairing_dialogs() {
        int pair_calls = 0;
        script->pair = [&](AppSettings&, const std::string& code, Log&, CancelFlag&) -> std::string {
            ++pair_calls;
            if (code.empty()) throw AppError("enter the pairing code you were sent");
            throw std::logic_error("not reached");
        };
        open_window();

        // Cancelled: nothing happens.
        click(*app, "pair");
        QCOMPARE(dialogs->prompts, std::vector<std::string>{"Pairing code (like B2HN-W8ZC-5LTF):"});
        QCOMPARE(pair_calls, 0);
        QVERIFY(idle(*app));
        QVERIFY(dialogs->boxes.empty());

        // An empty code goes to the action, which refuses it.
        dialogs->texts.push_back(std::string());
        click(*app, "pair");
        QVERIFY(!widget<QPushButton>(*app, "pair")->isEnabled());
        QVERIFY(widget<QPushButton>(*app, "stop")->isEnabled());  // Stop ends a pairing too
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Pairing..."));
        QTRY_VERIFY(idle(*app));
        QCOMPARE(pair_calls, 1);
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::error);
        QCOMPARE(dialogs->boxes[0].text, std::string("Pairing failed: enter the pairing code you were sent"));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string());
        QVERIFY(dialogs->questions.empty());
    }

    void replacing_and_forgetting_a_pairing() {
        pair_settings(*home);
        script->pair = [](AppSettings& settings, const std::string&, Log&, CancelFlag&) -> std::string {
            std::lock_guard lock(settings.lock());
            settings.set_pairing("New Friend", "device-token-2");
            return "New Friend";
        };
        open_window();
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Paired as: Friend Books"));
        QCOMPARE(colour_of(widget<QLabel>(*app, "pairing")), std::string("#1a7f37"));
        QCOMPARE(widget<QPushButton>(*app, "pair")->text(), QStringLiteral("Pair again..."));
        QVERIFY(widget<QPushButton>(*app, "unpair")->isEnabled());

        // Paired already: No to the question keeps the old pairing and sends nothing.
        dialogs->texts.push_back(std::string("B2HN-W8ZC-5LTF"));
        dialogs->yes_no.push_back(false);
        click(*app, "pair");
        QCOMPARE(dialogs->questions, std::vector<std::string>{"This PC is paired as Friend Books. Replace that pairing?"});
        QVERIFY(idle(*app));
        QCOMPARE(home->load().friend_name, std::string("Friend Books"));

        // Yes: the new pairing is saved by the window when the event comes in.
        dialogs->texts.push_back(std::string("B2HN-W8ZC-5LTF"));
        dialogs->yes_no.push_back(true);
        click(*app, "pair");
        QTRY_VERIFY(idle(*app));
        QCOMPARE(home->load().friend_name, std::string("New Friend"));
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Paired as: New Friend"));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Paired as New Friend. You can sync now."));

        // Unpair: No keeps it, Yes forgets it on this PC.
        dialogs->yes_no.push_back(false);
        click(*app, "unpair");
        QVERIFY(home->load().paired());
        dialogs->yes_no.push_back(true);
        click(*app, "unpair");
        QCOMPARE(dialogs->questions.back(), std::string("Unpair this PC? You will need a new pairing code to sync again."));
        AppSettings saved = home->load();
        QVERIFY(!saved.paired());
        QCOMPARE(saved.friend_name, std::string());
        QCOMPARE(saved.token, std::string());
        QCOMPARE(text_of(widget<QLabel>(*app, "pairing")), std::string("Not paired yet: you need the code you were sent"));
        QVERIFY(!widget<QPushButton>(*app, "unpair")->isEnabled());
    }

    void sync_needs_pairing_and_companies() {
        int syncs = 0;
        script->sync = [&](AppSettings&, Log&, const SyncWatch&, CancelFlag&) {
            ++syncs;
            return SyncResult{RunStatus::ok, {}, {}};
        };
        open_window();
        {
            // Not paired.
            AppSettings& settings = app->settings();
            std::lock_guard lock(settings.lock());
            settings.companies.clear();
        }
        // Not paired: Sync now is off, with the hint beside it and on it.
        auto* sync_now = widget<QPushButton>(*app, "sync_now");
        QVERIFY(!sync_now->isEnabled());
        QVERIFY(widget<QLabel>(*app, "sync_hint")->isVisible());
        QCOMPARE(text_of(widget<QLabel>(*app, "sync_hint")), std::string(SYNC_HINT));
        QCOMPARE(sync_now->toolTip().toStdString(), std::string(SYNC_HINT));
        QVERIFY(dialogs->boxes.empty());
        // Called some other way, it still refuses.
        app->start_sync();
        QCOMPARE(dialogs->boxes.back().kind, BoxKind::information);
        QCOMPARE(dialogs->boxes.back().text,
                 std::string("Pair this PC first: click Pair this PC and enter the code you were sent."));
        {
            AppSettings& settings = app->settings();
            std::lock_guard lock(settings.lock());
            settings.set_pairing("Friend Books", "device-token-1");
        }
        app->refresh_pairing();
        QVERIFY(sync_now->isEnabled());
        QVERIFY(!widget<QLabel>(*app, "sync_hint")->isVisible());
        QVERIFY(sync_now->toolTip().isEmpty());
        click(*app, "sync_now");
        QCOMPARE(dialogs->boxes.back().kind, BoxKind::information);
        QCOMPARE(dialogs->boxes.back().text, std::string("Click Check Tally and select at least one company."));
        QCOMPARE(syncs, 0);
        QVERIFY(idle(*app));
    }

    void log_lines_during_a_sync() {
        pair_settings(*home);
        const std::string long_line(300, 'x');
        script->sync = [&](AppSettings&, Log&, const SyncWatch& watch, CancelFlag&) {
            watch.progress({0, "Alpha Traders", 1});
            watch.line("INFO", long_line);
            // The report comes as its own event; a line is shown as it stands, whatever it says.
            watch.checks({"Alpha Traders: ledgers OK", "Alpha Traders: stock differs"});
            watch.line("WARNING", "a warning line");
            watch.line("INFO", "check: not a check line");
            return SyncResult{RunStatus::checks_failed, {"Alpha Traders: ledgers OK", "Alpha Traders: stock differs"}, {}};
        };
        open_window();
        {
            // run_sync records the outcome; this one records what a real run would.
            AppSettings& settings = app->settings();
            std::lock_guard lock(settings.lock());
            settings.last_sync = LastSync{DateTime{Date{2024, 3, 5}, 14, 7, 0}, "checks_failed",
                                          "1 companies, 0 vouchers: loaded, but some Tally checks differ (see details)"};
        }
        click(*app, "sync_now");
        QTRY_VERIFY(idle(*app));
        std::vector<std::string> lines = pane_lines(*app);
        QCOMPARE(lines.size(), size_t(7));
        QVERIFY(lines[0].rfind("--- Sync started ", 0) == 0);
        QCOMPARE(lines[1], long_line);
        QCOMPARE(lines[2], std::string("a warning line"));
        QCOMPARE(lines[3], std::string("check: not a check line"));
        QCOMPARE(lines[4], std::string("Checks against Tally:"));
        QCOMPARE(lines[5], std::string("  Alpha Traders: ledgers OK"));
        QCOMPARE(lines[6], std::string("  Alpha Traders: stock differs"));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")),
                 std::string("Done: 1 companies, 0 vouchers: loaded, but some Tally checks differ (see details)"));
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string("#b35900"));
        QCOMPARE(text_of(widget<QLabel>(*app, "last_sync")), std::string("Last sync: 05-Mar-2024 14:07, loaded, checks differ"));
        auto* bar = widget<QProgressBar>(*app, "progress");
        QCOMPARE(bar->value(), bar->maximum());

        // The status line got the first 160 characters of the INFO line, in the colour it had;
        // WARNING and ERROR lines go to the pane only.
        Event info{"log", "INFO", long_line};
        app->handle(info);
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string(160, 'x'));
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string("#b35900"));
        for (const char* level : {"WARNING", "ERROR"}) {
            app->handle(Event{"log", level, std::string("careful: ") + level});
            QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string(160, 'x'));
            QCOMPARE(pane_lines(*app).back(), std::string("careful: ") + level);
        }
        QVERIFY(idle(*app));
        // Characters, not bytes: 200 two-byte letters give 160 letters.
        std::string umlauts;
        for (int i = 0; i < 200; ++i) umlauts += "\xc3\xbc";
        app->handle(Event{"log", "INFO", umlauts});
        QCOMPARE(widget<QLabel>(*app, "status")->text().size(), 160);
        QCOMPARE(pane_lines(*app).back(), umlauts);
    }

    void progress_events() {
        open_window();
        app->handle(Event{"progress", "1", SyncProgress{1, "Beta Stores", 3}});
        auto* bar = widget<QProgressBar>(*app, "progress");
        QCOMPARE(bar->maximum(), 3);
        QCOMPARE(bar->value(), 1);
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Company 2 of 3: Beta Stores"));
        QVERIFY(idle(*app));  // progress and log events never change the state
    }

    void details_pane_keeps_the_last_500_lines() {
        open_window();
        for (int i = 1; i <= 600; ++i) app->add_detail("line " + std::to_string(i));
        std::vector<std::string> lines = pane_lines(*app);
        QCOMPARE(lines.size(), size_t(500));
        QCOMPARE(lines.front(), std::string("line 101"));
        QCOMPARE(lines.back(), std::string("line 600"));
        // A text with line feeds in it counts as several lines.
        app->add_detail("a\nb\nc");
        lines = pane_lines(*app);
        QCOMPARE(lines.size(), size_t(500));
        QCOMPARE(lines.front(), std::string("line 104"));
        QCOMPARE(lines.back(), std::string("c"));
        auto* pane = widget<QPlainTextEdit>(*app, "details");
        QVERIFY(pane->isReadOnly());
        QCOMPARE(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());
    }

    void stop_during_a_sync() {
        pair_settings(*home);
        std::atomic<bool> started{false};
        script->sync = [&](AppSettings&, Log&, const SyncWatch& watch, CancelFlag& cancel) -> SyncResult {
            watch.progress({0, "Alpha Traders", 1});
            started = true;
            while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw AppError("sync stopped. The data on the server is unchanged.");
        };
        open_window();
        click(*app, "sync_now");
        QVERIFY(widget<QPushButton>(*app, "stop")->isEnabled());
        QVERIFY(!widget<QPushButton>(*app, "sync_now")->isEnabled());
        QVERIFY(!widget<QPushButton>(*app, "check_tally")->isEnabled());
        QVERIFY(!widget<QPushButton>(*app, "pair")->isEnabled());
        QVERIFY(!widget<QPushButton>(*app, "unpair")->isEnabled());
        // The port entry and the boxes stay usable during a sync.
        QVERIFY(widget<QLineEdit>(*app, "port")->isEnabled());
        QTRY_VERIFY(started.load());
        QTRY_COMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Company 1 of 1: Alpha Traders"));

        click(*app, "stop");
        QVERIFY(!widget<QPushButton>(*app, "stop")->isEnabled());
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Stopping after the current step..."));
        QTRY_VERIFY(idle(*app));
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Sync did not finish."));
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string("#b00020"));
        QCOMPARE(pane_lines(*app).back(), std::string("Stopped: sync stopped. The data on the server is unchanged."));
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::error);
        QCOMPARE(dialogs->boxes[0].text, std::string("Sync stopped. The data on the server is unchanged."));
        QVERIFY(widget<QPushButton>(*app, "unpair")->isEnabled());  // paired: back to idle

        // The next Sync now starts in the default colour, not in the red of the last one.
        click(*app, "sync_now");
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Starting..."));
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string());
        click(*app, "stop");
        QTRY_VERIFY(idle(*app));
    }

    void closing_while_a_worker_runs() {
        Gate gate;
        script->before_tally = [&] { gate.wait(); };
        app = std::make_unique<App>(*dialogs, script->actions());
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        QTRY_VERIFY(app->worker_running());  // the quiet check waits at the gate

        dialogs->yes_no.push_back(false);
        QVERIFY(!app->close());
        QCOMPARE(dialogs->questions,
                 std::vector<std::string>{"A sync is running. Stop it and close? The data on the server stays as it was."});
        QVERIFY(app->isVisible());
        QVERIFY(app->worker_running());
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("checking..."));

        gate.open();
        QTRY_VERIFY(idle(*app));
        QCOMPARE(text_of(widget<QLabel>(*app, "tally_status")), std::string("OK: 2 companies open"));
        // Idle: closing asks nothing.
        QVERIFY(app->close());
        QCOMPARE(dialogs->questions.size(), size_t(1));
    }

    void closing_yes_sets_the_cancel_flag() {
        pair_settings(*home);
        std::atomic<bool> saw_cancel{false};
        script->sync = [&](AppSettings&, Log&, const SyncWatch&, CancelFlag& cancel) -> SyncResult {
            while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            saw_cancel = true;
            throw AppError("sync stopped. The data on the server is unchanged.");
        };
        open_window();
        click(*app, "sync_now");
        dialogs->yes_no.push_back(true);
        QVERIFY(app->close());
        QTRY_VERIFY(saw_cancel.load());
    }

    void unexpected_errors_are_logged_and_shown() {
        orvane::testing::MemoryLog lines(app_log());
        script->before_tally = [] { throw std::out_of_range("index 7 past the end"); };
        open_window();
        click(*app, "check_tally");
        QTRY_VERIFY(idle(*app));
        std::filesystem::path logs = home->path() / "logs";
        logs.make_preferred();
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].text,
                 "unexpected error (Error: index 7 past the end); details are in " + logs.string());
        // Logged with the kind of work on its first line and the details after it.
        std::vector<std::string> errors;
        for (const orvane::testing::LogRecord& record : lines.records()) {
            if (record.level == LogLevel::error) errors.push_back(record.message);
        }
        QCOMPARE(errors.size(), size_t(2));  // the quiet check and the click
        QVERIFY2(errors[1].rfind("tally\nError: index 7 past the end", 0) == 0, errors[1].c_str());
        QVERIFY(idle(*app));
    }

    void a_settings_file_that_cannot_be_written() {
        open_window();
        // A folder where the file would go makes every save fail.
        std::filesystem::remove(home->path() / "settings.json");
        std::filesystem::create_directory(home->path() / "settings.json");
        std::filesystem::create_directory(home->path() / "settings.json" / "keep");
        int calls = script->tally_calls;
        set_port_text(*app, "9005");
        click(*app, "check_tally");
        QCOMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::error);
        QVERIFY(dialogs->boxes[0].text.rfind("Unexpected error (FileSystemError: ", 0) == 0);
        // The action stopped there, and the window is usable and idle.
        QCOMPARE(script->tally_calls.load(), calls);
        QVERIFY(idle(*app));
        std::filesystem::remove_all(home->path() / "settings.json");
        click(*app, "check_tally");
        QTRY_VERIFY(idle(*app));
        QCOMPARE(script->tally_calls.load(), calls + 1);
        QCOMPARE(home->load().tally_port, 9005);
    }

    void a_port_changed_before_the_quiet_check_that_cannot_be_saved() {
        app = std::make_unique<App>(*dialogs, script->actions());
        // Within the first 300 ms the user types a new port, and the record cannot be saved.
        set_port_text(*app, "9005");
        std::filesystem::remove(home->path() / "settings.json");
        std::filesystem::create_directories(home->path() / "settings.json" / "keep");
        app->show();
        QTRY_COMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::error);
        QVERIFY(dialogs->boxes[0].text.rfind("Unexpected error (FileSystemError: ", 0) == 0);
        QCOMPARE(script->tally_calls.load(), 0);
        QVERIFY(idle(*app));
        QCOMPARE(app->settings().tally_port, 9000);
    }

    // A settings.json edited by hand into something unreadable: the window opens with what
    // could be read, keeps the file's copy, logs it and tells the user once.
    void an_unreadable_settings_file_is_kept_logged_and_told_once() {
        const std::string broken = "{\"tally_port\": 9100, \"companies\": \"Alpha Traders\", \"friend\": \"Friend Books\"}";
        {
            std::ofstream out(home->path() / "settings.json", std::ios::binary);
            out << broken;
        }
        orvane::testing::MemoryLog lines(app_log());
        open_window();
        QTRY_COMPARE(dialogs->boxes.size(), size_t(1));
        QCOMPARE(dialogs->boxes[0].kind, BoxKind::warning);
        const std::string& told = dialogs->boxes[0].text;
        QVERIFY2(told.find("settings.json could not be read (these values are not of their kind: companies)") !=
                     std::string::npos,
                 told.c_str());
        // What could be read is used: the port.
        QCOMPARE(widget<QLineEdit>(*app, "port")->text(), QStringLiteral("9100"));
        // The copy named in the message holds the file as it was.
        const std::string kept = " is kept as ";
        auto at = told.find(kept);
        QVERIFY(at != std::string::npos);
        std::filesystem::path copy = told.substr(at + kept.size(), told.size() - at - kept.size() - 1);
        std::ifstream in(copy, std::ios::binary);
        QCOMPARE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), broken);
        bool logged = false;
        for (const orvane::testing::LogRecord& record : lines.records())
            logged = logged || (record.level == LogLevel::warning && record.message == told);
        QVERIFY(logged);
        // Written again readable: the next window says nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!app->worker_running(), 10000);
        app.reset();
        QCOMPARE(home->load().unreadable(), std::string());
        dialogs->boxes.clear();
        open_window();
        QTest::qWait(50);
        QVERIFY(dialogs->boxes.empty());
        QCOMPARE(home->load().tally_port, 9100);
    }

    // "Sync automatically every N hours while Orvane is open", on the window's clock: off by
    // default; once on, saved, shown with its next time, started by itself without a box,
    // tried again sooner after a failure, never behind an open dialog, kept for the next
    // window, and waiting (with a word why) while the PC is not paired.
    void automatic_sync() {
        orvane::testing::FakeClock clock(DateTime{Date{2026, 12, 21}, 9, 0, 0});
        pair_settings(*home);
        std::atomic<int> syncs{0};
        std::atomic<bool> fail{false};
        script->sync = [&](AppSettings& settings, Log&, const SyncWatch&, CancelFlag&) -> SyncResult {
            ++syncs;
            // What run_sync records and saves, at the clock's time.
            {
                std::lock_guard lock(settings.lock());
                settings.last_sync = LastSync{clock.now_local(), fail ? "failed" : "ok",
                                              fail ? "Tally stopped answering" : "1 companies, 5 vouchers: all checks OK"};
                settings.save();
            }
            if (fail) throw AppError("Tally stopped answering during the sync.\n\nTally is not answering on port 9000.");
            return SyncResult{RunStatus::ok, {}, {}};
        };
        app = std::make_unique<App>(*dialogs, script->actions(), clock);
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
        QTRY_VERIFY_WITH_TIMEOUT(script->tally_calls > 0 && idle(*app), 5000);

        auto* box = widget<QCheckBox>(*app, "auto_sync");
        auto* hours = widget<QSpinBox>(*app, "auto_sync_hours");
        auto* next = widget<QLabel>(*app, "next_sync");
        QVERIFY(!box->isChecked());
        QCOMPARE(hours->value(), 4);
        QCOMPARE(text_of(next), std::string());
        QVERIFY(!app->auto_sync_due());
        clock.set_now(DateTime{Date{2026, 12, 22}, 9, 0, 0});
        QTest::qWait(3 * POLL_MS);
        QCOMPARE(syncs.load(), 0);  // off: a day passes without a sync

        // On: saved at once; never synced, so due a minute from now.
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(box->isChecked());
        QVERIFY(home->load().auto_sync);
        QCOMPARE(app->auto_sync_due()->iso(), std::string("2026-12-22 09:01:00"));
        QCOMPARE(text_of(next), std::string("Next sync: 22-Dec-2026 09:01"));
        QTest::qWait(3 * POLL_MS);
        QCOMPARE(syncs.load(), 0);

        clock.set_now(DateTime{Date{2026, 12, 22}, 9, 1, 0});
        QTRY_COMPARE(syncs.load(), 1);
        QTRY_VERIFY(idle(*app));
        QVERIFY(std::find(pane_lines(*app).begin(), pane_lines(*app).end(),
                          "--- Automatic sync started 22-Dec-2026 09:01 ---") != pane_lines(*app).end());
        QCOMPARE(text_of(widget<QLabel>(*app, "status")), std::string("Done: 1 companies, 5 vouchers: all checks OK"));
        QCOMPARE(text_of(next), std::string("Next sync: 22-Dec-2026 13:01"));
        QVERIFY(dialogs->boxes.empty());

        // Fewer hours: saved, planned from the last sync, the unit in the singular for one.
        hours->setValue(2);
        QCOMPARE(home->load().auto_sync_hours, 2);
        QCOMPARE(text_of(next), std::string("Next sync: 22-Dec-2026 11:01"));
        hours->setValue(1);
        QCOMPARE(text_of(next), std::string("Next sync: 22-Dec-2026 10:01"));
        bool singular = false;
        for (QLabel* label : app->findChildren<QLabel*>())
            singular = singular || label->text() == QStringLiteral("hour while Orvane is open");
        QVERIFY(singular);

        // A failed automatic sync shows no box; it is told in the window and tried again
        // half an hour later.
        fail = true;
        clock.set_now(DateTime{Date{2026, 12, 22}, 10, 1, 0});
        QTRY_COMPARE(syncs.load(), 2);
        QTRY_VERIFY(idle(*app));
        QVERIFY(dialogs->boxes.empty());
        QCOMPARE(text_of(widget<QLabel>(*app, "status")),
                 std::string("Automatic sync did not finish: Tally stopped answering during the sync."));
        QCOMPARE(colour_of(widget<QLabel>(*app, "status")), std::string(RED));
        QCOMPARE(text_of(widget<QLabel>(*app, "last_sync")), std::string("Last sync: 22-Dec-2026 10:01, failed"));
        QCOMPARE(text_of(next), std::string("Next sync: 22-Dec-2026 10:31"));

        // Due while the pairing code is asked for: it waits for the dialog to close.
        fail = false;
        dialogs->while_asking = [&] {
            clock.set_now(DateTime{Date{2026, 12, 22}, 10, 31, 0});
            QTest::qWait(3 * POLL_MS);
            QCOMPARE(syncs.load(), 2);
        };
        click(*app, "pair");
        QCOMPARE(dialogs->prompts.size(), size_t(1));
        QTRY_COMPARE(syncs.load(), 3);
        QTRY_VERIFY(idle(*app));

        // The next window shows the option as it was left.
        app.reset();
        app = std::make_unique<App>(*dialogs, script->actions(), clock);
        app->show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(*app), 5000);
        QVERIFY(widget<QCheckBox>(*app, "auto_sync")->isChecked());
        QCOMPARE(widget<QSpinBox>(*app, "auto_sync_hours")->value(), 1);
        QCOMPARE(text_of(widget<QLabel>(*app, "next_sync")), std::string("Next sync: 22-Dec-2026 11:31"));

        // Not paired: it says so and waits; once paired, it starts after a minute's grace.
        {
            AppSettings& settings = app->settings();
            std::lock_guard lock(settings.lock());
            settings.set_pairing("", "");
        }
        app->refresh_pairing();
        QCOMPARE(text_of(widget<QLabel>(*app, "next_sync")), std::string(AUTO_SYNC_NOT_PAIRED));
        clock.set_now(DateTime{Date{2026, 12, 22}, 12, 0, 0});
        QTest::qWait(3 * POLL_MS);
        QCOMPARE(syncs.load(), 3);
        script->pair = [](AppSettings& settings, const std::string&, Log&, CancelFlag&) {
            std::lock_guard lock(settings.lock());
            settings.set_pairing("Friend Books", "device-token-2");
            return std::string("Friend Books");
        };
        dialogs->while_asking = nullptr;
        dialogs->texts.push_back(std::string("B2HN-W8ZC-5LTF"));
        click(*app, "pair");
        QTRY_VERIFY(idle(*app));
        QCOMPARE(text_of(widget<QLabel>(*app, "next_sync")), std::string("Next sync: 22-Dec-2026 12:01"));
        QTest::qWait(3 * POLL_MS);
        QCOMPARE(syncs.load(), 3);
        clock.set_now(DateTime{Date{2026, 12, 22}, 12, 1, 0});
        QTRY_COMPARE(syncs.load(), 4);
        QTRY_VERIFY(idle(*app));

        // Off: saved, nothing shown, nothing started.
        QTest::mouseClick(widget<QCheckBox>(*app, "auto_sync"), Qt::LeftButton);
        QVERIFY(!home->load().auto_sync);
        QCOMPARE(text_of(widget<QLabel>(*app, "next_sync")), std::string());
        clock.set_now(DateTime{Date{2026, 12, 23}, 12, 0, 0});
        QTest::qWait(3 * POLL_MS);
        QCOMPARE(syncs.load(), 4);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
