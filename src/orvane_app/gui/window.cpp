#include "orvane_app/gui/window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "orvane/platform/clock.h"
#include "orvane/sinks/upload/pairing.h"
#include "orvane/sync/session.h"
#include "orvane/text/path.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"
#include "orvane/values/value.h"
#include "orvane_app/actions.h"
#include "orvane_app/app_log.h"
#include "orvane_app/auto_sync.h"
#include "orvane_app/platform/system.h"

namespace orvane::app::gui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void set_colour(QWidget* widget, const char* colour) {
    widget->setStyleSheet(colour && *colour ? QStringLiteral("color: %1").arg(QLatin1String(colour)) : QString());
}

QFont heading_font() {
    QFont font(QStringLiteral("Segoe UI"), 10);
    font.setBold(true);
    return font;
}

QFont big_button_font() {
    QFont font(QStringLiteral("Segoe UI"), 11);
    font.setBold(true);
    return font;
}

QLabel* heading(const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text));
    label->setFont(heading_font());
    label->setContentsMargins(12, 10, 12, 2);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// A row of widgets with its own outer spacing.
QHBoxLayout* row(QVBoxLayout* column, int left, int top, int right, int bottom) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    column->addLayout(layout);
    return layout;
}

// A label for texts from outside (company and friend names, log lines, messages): plain text
// always, so that a "<" in a name is never taken for markup.
QLabel* plain_label() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A label whose lines wrap at `pixels`, left-justified.
QLabel* wrapped_label(int pixels) {
    auto* label = plain_label();
    label->setWordWrap(true);
    label->setMaximumWidth(pixels);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The details pane asks for ten lines of its font; the layout gives it all remaining room.
class DetailsPane final : public QPlainTextEdit {
public:
    QSize sizeHint() const override {
        QSize hint = QPlainTextEdit::sizeHint();
        int lines = fontMetrics().lineSpacing() * 10;
        int chrome = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
        hint.setHeight(lines + chrome);
        return hint;
    }
};

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string upper_first(const std::string& text) {
    QString shown = qs(text);
    if (!shown.isEmpty()) shown[0] = shown[0].toUpper();
    return shown.toStdString();
}

// The details of an unexpected error for the log: its kind, its message and what else the
// error knows (the paths of a file-system error, the code of a system error).
std::string error_details(const std::exception& error) {
    std::string details = error_kind(error) + ": " + error.what();
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        if (!fs_error->path1().empty()) details += "\n  path: " + text::path_to_utf8(fs_error->path1());
        if (!fs_error->path2().empty()) details += "\n  path: " + text::path_to_utf8(fs_error->path2());
    }
    if (const auto* sys_error = dynamic_cast<const std::system_error*>(&error)) {
        details += "\n  code: " + std::string(sys_error->code().category().name()) + " " +
                   std::to_string(sys_error->code().value());
    }
    details += format("\n  type: %s", typeid(error).name());
    return details;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts

std::string status_text(const std::string& word) {
    std::optional<RunStatus> status = status_of_word(word);
    if (!status) return word;
    switch (*status) {
        case RunStatus::ok:
            return "OK";
        case RunStatus::checks_failed:
            return "loaded, checks differ";
        case RunStatus::partial:
            return "partly loaded";
        case RunStatus::failed:
            return "failed";
        case RunStatus::cancelled:
            return "stopped";
    }
    return word;
}

const char* status_colour(RunStatus status) {
    switch (status) {
        case RunStatus::ok:
            return GREEN;
        case RunStatus::checks_failed:
        case RunStatus::partial:
            return ORANGE;
        case RunStatus::failed:
        case RunStatus::cancelled:
            return RED;
    }
    return RED;
}

std::string label_time(const DateTime& at) {
    int month = at.date.month >= 1 && at.date.month <= 12 ? at.date.month : 1;
    return format("%02d-%s-%04d %02d:%02d", at.date.day, MONTHS[month - 1], at.date.year, at.hour, at.minute);
}

std::string last_sync_text(const std::optional<LastSync>& last_sync) {
    if (!last_sync) return "Never synced from this PC.";
    return "Last sync: " + label_time(last_sync->at) + ", " + status_text(last_sync->status);
}

std::optional<int> parse_port(const std::string& text) {
    const std::string_view digits = text::trim_ascii(text);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    long long number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (number < 1 || number > 65535) return std::nullopt;
    return static_cast<int>(number);
}

// ---------------------------------------------------------------------------
// The window

// What the worker shares with the window. The worker holds it too, so a worker still running
// when the window is destroyed (closing does not wait for it) never touches freed memory.
struct App::Shared {
    Shared(Actions a, AppSettings s) : actions(std::move(a)), settings(std::move(s)) {}
    Actions actions;
    AppSettings settings;
    EventQueue events;
    CancelFlag cancel{false};
    std::atomic<bool> running{false};

    // A log for the worker's action: each line to the app log and, as a "log" event, to the
    // details pane as it happens (a retry and its wait among them).
    void tell(Log& log) {
        log.attach([](LogLevel level, const std::string& text) { app_log().write(level, text); });
        log.attach([this](LogLevel level, const std::string& text) {
            events.put(Event{"log", level_name(level), text});
        });
    }
};

App::App(Dialogs& dialogs, Actions actions, Clock& clock, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), clock_(clock) {
    shared_ = std::make_shared<Shared>(std::move(actions), AppSettings::load());
    setup_log();
    if (const std::string problem = settings().unreadable(); !problem.empty()) {
        // Told once: logged, shown when the window is up, and the file written again from
        // what was read, so that the next start finds it readable (its old bytes are in the
        // copy the message names).
        app_log().warning("%s", problem.c_str());
        try {
            settings().save();
        } catch (const std::exception& error) {
            app_log().warning("settings.json could not be written again: %s", error.what());
        }
        QTimer::singleShot(0, this, [this, problem] { show_box(BoxKind::warning, problem); });
    }

    setWindowTitle(qs(APP_NAME) + QLatin1Char(' ') + qs(VERSION));
    resize(640, 640);
    setMinimumSize(560, 560);
    build();
    refresh_pairing();
    refresh_last_sync();
    plan_auto_sync(true);

    poll_timer_ = new QTimer(this);
    poll_timer_->setSingleShot(true);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });
    poll_timer_->start(POLL_MS);
    QTimer::singleShot(QUIET_CHECK_MS, this, [this] {
        // A button pressed within the first 300 ms may have started a worker already; a
        // second one would run beside it, so the quiet check gives way.
        if (!worker_running()) guarded("check_tally", [this] { check_tally(true); });
    });
}

App::~App() {
    if (worker_.joinable()) {
        if (worker_running())
            worker_.detach();  // closing never waits for the worker; Shared keeps its data alive
        else
            worker_.join();
    }
}

void App::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QFrame;
    content->setObjectName("content");
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1, 2: Tally on this PC.
    column->addWidget(heading("1. Tally on this PC"));
    {
        QHBoxLayout* line = row(column, 12, 0, 12, 0);
        line->addWidget(new QLabel(QStringLiteral("Port:")));
        port_entry_ = new QLineEdit(QString::number(settings().tally_port));
        port_entry_->setObjectName("port");
        port_entry_->setFixedWidth(port_entry_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 14);
        line->addSpacing(4);
        line->addWidget(port_entry_);
        line->addSpacing(8);
        check_button_ = new QPushButton(QStringLiteral("Check Tally"));
        check_button_->setObjectName("check_tally");
        line->addWidget(check_button_);
        tally_status_ = plain_label();
        tally_status_->setObjectName("tally_status");
        set_colour(tally_status_, GREY);
        line->addSpacing(10);
        line->addWidget(tally_status_);
        line->addSpacing(10);
        line->addStretch(1);
    }

    // 3, 4: the companies.
    column->addWidget(heading("2. Companies to sync"));
    {
        QHBoxLayout* line = row(column, 12, 0, 12, 0);
        company_box_ = new QFrame;
        company_box_->setObjectName("company_box");
        company_box_->setFrameStyle(QFrame::Box | QFrame::Sunken);  // a grooved line
        company_box_->setLineWidth(1);
        line->addWidget(company_box_);
        auto* box_layout = new QVBoxLayout(company_box_);
        box_layout->setContentsMargins(0, 0, 0, 0);
        company_area_ = new QWidget;
        company_area_->setObjectName("company_area");
        box_layout->addWidget(company_area_);
        company_layout_ = new QVBoxLayout(company_area_);
        company_layout_->setContentsMargins(6, 4, 6, 4);
        company_layout_->setSpacing(2);
        auto* hint = new QLabel(QStringLiteral("(click Check Tally)"));
        set_colour(hint, LIGHT_GREY);
        hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        company_layout_->addWidget(hint);
    }

    // 5, 6: the pairing.
    column->addWidget(heading("3. This PC"));
    {
        QHBoxLayout* line = row(column, 12, 0, 12, 0);
        pairing_label_ = plain_label();
        pairing_label_->setObjectName("pairing");
        line->addWidget(pairing_label_);
        line->addStretch(1);
        pair_button_ = new QPushButton(QStringLiteral("Pair this PC..."));
        pair_button_->setObjectName("pair");
        line->addSpacing(6);
        line->addWidget(pair_button_);
        line->addSpacing(6);
        unpair_button_ = new QPushButton(QStringLiteral("Unpair"));
        unpair_button_->setObjectName("unpair");
        line->addWidget(unpair_button_);
    }
    {
        QHBoxLayout* line = row(column, 12, 2, 12, 0);
        server_label_ = plain_label();
        server_label_->setObjectName("server");
        set_colour(server_label_, GREY);
        line->addWidget(server_label_);
        line->addStretch(1);
    }
    {
        QHBoxLayout* line = row(column, 12, 2, 12, 0);
        sync_hint_ = plain_label();
        sync_hint_->setObjectName("sync_hint");
        sync_hint_->setText(QString::fromUtf8(SYNC_HINT));
        set_colour(sync_hint_, ORANGE);
        line->addWidget(sync_hint_);
        line->addStretch(1);
    }

    // 7: Sync now, Stop and the last sync.
    {
        QHBoxLayout* line = row(column, 12, 16, 12, 4);
        sync_button_ = new QPushButton(QStringLiteral("Sync now"));
        sync_button_->setObjectName("sync_now");
        sync_button_->setFont(big_button_font());
        // 8 pixels of room inside the button on every side, keeping the platform's look.
        sync_button_->setMinimumSize(sync_button_->sizeHint() + QSize(16, 16));
        line->addWidget(sync_button_);
        stop_button_ = new QPushButton(QStringLiteral("Stop"));
        stop_button_->setObjectName("stop");
        stop_button_->setEnabled(false);
        line->addSpacing(8);
        line->addWidget(stop_button_);
        line->addSpacing(8);
        last_sync_label_ = wrapped_label(380);
        last_sync_label_->setObjectName("last_sync");
        set_colour(last_sync_label_, GREY);
        line->addSpacing(8);
        // It takes the row's room up to its 380 pixels, so its lines wrap only there.
        line->addWidget(last_sync_label_, 1);
        line->addSpacing(8);
        line->addStretch(0);
    }

    // The automatic sync: the option, its hours and when it is next due.
    {
        QHBoxLayout* line = row(column, 12, 0, 12, 4);
        auto_sync_box_ = new QCheckBox(QStringLiteral("Sync automatically every"));
        auto_sync_box_->setObjectName("auto_sync");
        line->addWidget(auto_sync_box_);
        line->addSpacing(4);
        auto_hours_ = new QSpinBox;
        auto_hours_->setObjectName("auto_sync_hours");
        auto_hours_->setRange(1, AUTO_SYNC_HOURS_MAX);
        line->addWidget(auto_hours_);
        line->addSpacing(4);
        auto_hours_label_ = new QLabel;
        line->addWidget(auto_hours_label_);
        line->addSpacing(12);
        next_sync_label_ = plain_label();
        next_sync_label_->setObjectName("next_sync");
        set_colour(next_sync_label_, GREY);
        line->addWidget(next_sync_label_);
        line->addStretch(1);
        show_auto_sync_option();
    }

    // 8: progress.
    {
        QHBoxLayout* line = row(column, 12, 4, 12, 2);
        progress_ = new QProgressBar;
        progress_->setObjectName("progress");
        progress_->setRange(0, 100);
        progress_->setValue(0);
        progress_->setTextVisible(false);
        line->addWidget(progress_);
    }

    // 9: the status line.
    {
        QHBoxLayout* line = row(column, 12, 0, 12, 0);
        status_line_ = wrapped_label(600);
        status_line_->setObjectName("status");
        line->addWidget(status_line_, 1);
        line->addStretch(0);
    }

    // 10, 11: details.
    column->addWidget(heading("Details"));
    {
        QHBoxLayout* line = row(column, 12, 0, 12, 12);
        details_ = new DetailsPane;
        details_->setObjectName("details");
        QFont mono(QStringLiteral("Consolas"), 9);
        mono.setStyleHint(QFont::Monospace);
        details_->setFont(mono);
        details_->setReadOnly(true);
        details_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        details_->setWordWrapMode(QTextOption::WordWrap);
        line->addWidget(details_);
        column->setStretchFactor(line, 1);
    }

    connect(check_button_, &QPushButton::clicked, this, [this] { guarded("check_tally", [this] { check_tally(false); }); });
    connect(pair_button_, &QPushButton::clicked, this, [this] { guarded("pair", [this] { pair(); }); });
    connect(unpair_button_, &QPushButton::clicked, this, [this] { guarded("unpair", [this] { unpair(); }); });
    connect(sync_button_, &QPushButton::clicked, this, [this] { guarded("sync", [this] { start_sync(); }); });
    connect(stop_button_, &QPushButton::clicked, this, [this] { guarded("stop", [this] { stop_sync(); }); });
    connect(auto_sync_box_, &QCheckBox::clicked, this, [this](bool on) {
        guarded("auto_sync", [this, on] { set_auto_sync(on, auto_hours_->value()); });
    });
    connect(auto_hours_, &QSpinBox::valueChanged, this, [this](int hours) {
        guarded("auto_sync", [this, hours] { set_auto_sync(auto_sync_box_->isChecked(), hours); });
    });
}

AppSettings& App::settings() { return shared_->settings; }

bool App::worker_running() const { return shared_->running.load(); }

std::vector<std::pair<std::string, bool>> App::company_vars() const {
    std::vector<std::pair<std::string, bool>> vars;
    for (const auto& [name, box] : company_boxes_) vars.emplace_back(name, box->isChecked());
    return vars;
}

template <class F>
void App::guarded(const char* action, F&& f) {
    // Qt cannot carry an exception through its event loop, so every action ends here.
    try {
        f();
    } catch (const AppError& error) {
        show_box(BoxKind::error, error.what());
    } catch (const std::exception& error) {
        app_log().error("%s\n%s", action, error_details(error).c_str());
        show_box(BoxKind::error, upper_first(unexpected_error_message(error)));
    } catch (...) {
        app_log().error("%s\nan error of unknown kind", action);
        show_box(BoxKind::error, upper_first(unexpected_error_message(std::runtime_error("unknown error"))));
    }
}

template <class Restore>
void App::save_or_restore(Restore&& restore) {
    // A save that fails leaves the file as it was; the record goes back to what the file holds,
    // so that what the window shows and the next save both start from the truth.
    try {
        settings().save();
    } catch (...) {
        restore();
        throw;
    }
}

namespace {

// Counts an open dialog for as long as it is open.
class DialogOpen {
public:
    explicit DialogOpen(int& open) : open_(open) { ++open_; }
    ~DialogOpen() { --open_; }
    DialogOpen(const DialogOpen&) = delete;
    DialogOpen& operator=(const DialogOpen&) = delete;

private:
    int& open_;
};

}  // namespace

void App::show_box(BoxKind kind, const std::string& text) {
    DialogOpen open(dialogs_open_);
    dialogs_.show_box(kind, text);
}

bool App::ask_yes_no(const std::string& question) {
    DialogOpen open(dialogs_open_);
    return dialogs_.ask_yes_no(question);
}

std::optional<std::string> App::ask_text(const std::string& prompt) {
    DialogOpen open(dialogs_open_);
    return dialogs_.ask_text(prompt);
}

void App::set_status(const std::string& text, const char* colour) {
    status_line_->setText(qs(text));
    if (colour) set_colour(status_line_, colour);
}

void App::set_tally_status(const std::string& text, const char* colour) {
    tally_status_->setText(qs(text));
    set_colour(tally_status_, colour);
}

// ---------------------------------------------------------------------------
// Running work

bool App::in_thread(const std::string& kind, std::function<Event::Value(Shared&)> work) {
    if (worker_.joinable()) worker_.join();  // the last worker has ended: its event came in
    shared_->running = true;
    work_ = kind;
    try {
        worker_ = std::thread([shared = shared_, kind, work = std::move(work)] {
            Event event{kind, "ok", {}};
            try {
                event.value = work(*shared);
            } catch (const Cancelled&) {
                event = Event{kind, "stopped", std::string()};
            } catch (const AppError& error) {
                event = Event{kind, "error", std::string(error.what())};
            } catch (const std::exception& error) {
                app_log().error("%s\n%s", kind.c_str(), error_details(error).c_str());
                std::string message;
                try {
                    message = unexpected_error_message(error);
                } catch (...) {
                    message = "unexpected error (" + error_kind(error) + ": " + error.what() + ")";
                }
                event = Event{kind, "error", message};
            } catch (...) {
                app_log().error("%s\nan error of unknown kind", kind.c_str());
                event = Event{kind, "error", unexpected_error_message(std::runtime_error("unknown error"))};
            }
            shared->events.put(std::move(event));
            shared->running = false;
        });
    } catch (const std::exception& error) {
        // No thread (the system is out of them): the action ends as a failed one, through the
        // queue like any other, so that the buttons come back.
        shared_->running = false;
        app_log().error("%s\n%s", kind.c_str(), error_details(error).c_str());
        shared_->events.put(Event{kind, "error", unexpected_error_message(error)});
        return false;
    }
    return true;
}

void App::poll() {
    for (const Event& event : shared_->events.take_all()) {
        guarded("handle", [&] { handle(event); });
    }
    auto_sync_if_due();
    // Started again only now, so that a box shown while handling (it runs its own event loop)
    // never lets a second poll take later events before the earlier ones are handled.
    poll_timer_->start(POLL_MS);
}

void App::auto_sync_if_due() {
    if (!auto_due_ || busy_ || worker_running() || dialogs_open_ > 0) return;
    if (clock_.now_local() < *auto_due_) return;
    bool ready = false;
    {
        std::lock_guard lock(settings().lock());
        ready = settings().paired() && !settings().companies.empty();
    }
    if (!ready) {
        // The label says what it waits for; once that is there, it starts after the minute's
        // grace rather than the moment the last box is ticked.
        auto_waiting_ = true;
        return;
    }
    if (std::exchange(auto_waiting_, false)) {
        plan_auto_sync(true);
        return;
    }
    guarded("auto_sync", [this] { start_sync(true); });
}

void App::handle(const Event& event) {
    if (event.kind == "log") {
        const std::string& text = event.text();
        add_detail(text);
        if (event.result == "INFO") set_status(text::cut_chars(text, STATUS_CHARS));
        return;
    }
    if (event.kind == "checks") {
        check_lines_ = event.list();  // shown once the sync has finished
        return;
    }
    if (event.kind == "progress") {
        const SyncProgress& progress = event.progress();
        progress_->setRange(0, progress.count);
        progress_->setValue(progress.done);
        set_status(format("Company %d of %d: ", progress.done + 1, progress.count) + progress.company);
        return;
    }

    busy(false);
    bool ok = event.result == "ok";
    bool automatic = false;
    if (event.kind == "sync") {
        automatic = std::exchange(auto_running_, false);
        last_ended_ = clock_.now_local();
    }
    if (event.result == "stopped") {
        if (event.kind == "sync") plan_auto_sync(false);
        // Stop during a check or a pairing (a sync tells its stop as its outcome).
        if (event.kind == "tally") set_tally_status("check stopped", GREY);
        if (event.kind == "pair") set_status("Pairing stopped.", GREY);
        add_detail(event.kind == "tally" ? "Stopped: the Tally check." : "Stopped: the pairing.");
        return;
    }
    if (event.kind == "tally") {
        if (ok) {
            const auto& names = event.list();
            set_tally_status(format("OK: %zu companies open", names.size()), GREEN);
            show_companies(names);
        } else if (quiet_check_) {
            set_tally_status("not reachable (click Check Tally for help)", RED);
        } else {
            set_tally_status("not reachable", RED);
            show_box(BoxKind::warning, event.text());
        }
    } else if (event.kind == "pair") {
        if (ok) {
            {
                std::lock_guard lock(settings().lock());
                settings().save();
            }
            refresh_pairing();
            plan_auto_sync(true);  // a sync it waited for starts after the minute's grace
            set_status("Paired as " + event.text() + ". You can sync now.");
        } else {
            set_status("");
            show_box(BoxKind::error, "Pairing failed: " + event.text());
        }
    } else if (event.kind == "sync") {
        refresh_last_sync();
        if (ok) {
            const SyncResult& result = event.sync();
            progress_->setValue(progress_->maximum());
            std::string summary;
            {
                std::lock_guard lock(settings().lock());
                if (settings().last_sync) summary = settings().last_sync->summary;
            }
            set_status("Done: " + summary, status_colour(result.status));
            add_detail("Checks against Tally:");
            for (const std::string& line : check_lines_) add_detail("  " + line);
        } else if (automatic) {
            // Nobody may be at the PC: a box would wait for them and hold up the next try, so
            // the outcome stays in the window for them to find.
            const std::string& text = event.text();
            set_status(text::cut_chars("Automatic sync did not finish: " + text.substr(0, text.find('\n')), STATUS_CHARS),
                       status_colour(RunStatus::failed));
            add_detail("Stopped: " + text);
        } else {
            set_status("Sync did not finish.", status_colour(RunStatus::failed));
            add_detail("Stopped: " + event.text());
            show_box(BoxKind::error, upper_first(event.text()));
        }
        plan_auto_sync(false);
    }
}

// ---------------------------------------------------------------------------
// Window operations

void App::busy(bool on) {
    busy_ = on;
    check_button_->setEnabled(!on);
    pair_button_->setEnabled(!on);
    unpair_button_->setEnabled(!on);
    sync_button_->setEnabled(!on);
    // Stop ends whatever the worker does: a check or a pairing waiting on retries as well
    // as a sync.
    stop_button_->setEnabled(on);
    refresh_pairing();
}

std::optional<int> App::selected_port() {
    std::optional<int> port = parse_port(port_entry_->text().toStdString());
    if (!port) {
        show_box(BoxKind::error, "The port must be a number, usually 9000.");
        return std::nullopt;
    }
    std::lock_guard lock(settings().lock());
    if (*port != settings().tally_port) {
        int old_port = settings().tally_port;
        settings().tally_port = *port;
        save_or_restore([&] { settings().tally_port = old_port; });
    }
    return port;
}

void App::refresh_pairing() {
    bool paired = false;
    std::string friend_name, server;
    {
        std::lock_guard lock(settings().lock());
        paired = settings().paired();
        friend_name = settings().friend_name;
        server = settings().server_url;
    }
    if (paired) {
        pairing_label_->setText(qs("Paired as: " + friend_name));
        set_colour(pairing_label_, GREEN);
        pair_button_->setText(QStringLiteral("Pair again..."));
    } else {
        pairing_label_->setText(QStringLiteral("Not paired yet: you need the code you were sent"));
        set_colour(pairing_label_, ORANGE);
        pair_button_->setText(QStringLiteral("Pair this PC..."));
    }
    // The server the pairing is (or will be) with, so that a PC paired with the wrong office
    // shows it before a sync goes there.
    server_label_->setText(qs("Server: " + server));
    unpair_button_->setEnabled(paired && !busy_);
    // Sync now asks for a pairing; until then its hint says where to start.
    sync_button_->setEnabled(paired && !busy_);
    sync_hint_->setVisible(!paired);
    sync_button_->setToolTip(paired ? QString() : QString::fromUtf8(SYNC_HINT));
    refresh_auto_sync();
}

void App::show_auto_sync_option() {
    bool on = false;
    int hours = AUTO_SYNC_HOURS_DEFAULT;
    {
        std::lock_guard lock(settings().lock());
        on = settings().auto_sync;
        hours = settings().auto_sync_hours;
    }
    // Set from the record, not by the user: no change to save.
    QSignalBlocker box_quiet(auto_sync_box_), hours_quiet(auto_hours_);
    auto_sync_box_->setChecked(on);
    auto_hours_->setValue(hours);
    auto_hours_label_->setText(hours == 1 ? QStringLiteral("hour while Orvane is open")
                                          : QStringLiteral("hours while Orvane is open"));
}

void App::set_auto_sync(bool on, int hours) {
    try {
        std::lock_guard lock(settings().lock());
        bool old_on = settings().auto_sync;
        int old_hours = settings().auto_sync_hours;
        if (on == old_on && hours == old_hours) return;
        settings().auto_sync = on;
        settings().auto_sync_hours = hours;
        save_or_restore([&] {
            settings().auto_sync = old_on;
            settings().auto_sync_hours = old_hours;
        });
    } catch (...) {
        show_auto_sync_option();  // the widgets show what is saved
        throw;
    }
    show_auto_sync_option();
    if (on)
        app_log().info("automatic sync: every %d hour%s while Orvane is open", hours, hours == 1 ? "" : "s");
    else
        app_log().info("automatic sync: off");
    plan_auto_sync(true);
}

void App::plan_auto_sync(bool settle) {
    const DateTime now = clock_.now_local();
    if (settle) auto_settled_ = now.plus_seconds(AUTO_SYNC_SETTLE_SECONDS);
    AutoSyncPlan plan;
    bool on = false;
    {
        std::lock_guard lock(settings().lock());
        on = settings().auto_sync;
        plan.hours = settings().auto_sync_hours;
        plan.last_sync = settings().last_sync;
    }
    if (on) {
        plan.last_ended = last_ended_;
        plan.settled = auto_settled_;
        plan.now = now;
        auto_due_ = next_auto_sync(plan);
    } else {
        auto_due_.reset();
    }
    auto_waiting_ = false;
    refresh_auto_sync();
}

void App::refresh_auto_sync() {
    if (!next_sync_label_) return;  // called while the window is being built
    bool paired = false, chosen = false;
    {
        std::lock_guard lock(settings().lock());
        paired = settings().paired();
        chosen = !settings().companies.empty();
    }
    std::string text;
    const char* colour = GREY;
    if (auto_due_) {
        if (!paired) {
            text = AUTO_SYNC_NOT_PAIRED;
            colour = ORANGE;
        } else if (!chosen) {
            text = AUTO_SYNC_NO_COMPANY;
            colour = ORANGE;
        } else {
            text = "Next sync: " + label_time(*auto_due_);
        }
    }
    next_sync_label_->setText(qs(text));
    set_colour(next_sync_label_, colour);
}

void App::refresh_last_sync() {
    std::optional<LastSync> last_sync;
    {
        std::lock_guard lock(settings().lock());
        last_sync = settings().last_sync;
    }
    last_sync_label_->setText(qs(last_sync_text(last_sync)));
}

void App::show_companies(const std::vector<std::string>& names) {
    // 1. Empty the company area.
    company_boxes_.clear();
    while (QLayoutItem* item = company_layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the window at once; deleted once the event that led here is over.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }

    std::vector<std::string> saved;
    {
        std::lock_guard lock(settings().lock());
        saved = settings().companies;
    }
    auto is_saved = [&](const std::string& name) { return std::find(saved.begin(), saved.end(), name) != saved.end(); };

    // 2, 3. A box per open company in Tally's order: all ticked when nothing was chosen yet.
    for (const std::string& name : names) {
        // "&" in a button's text marks a shortcut key: doubled, it is shown as it stands.
        auto* box = new QCheckBox(qs(name).replace(QLatin1Char('&'), QStringLiteral("&&")));
        box->setChecked(saved.empty() || is_saved(name));
        connect(box, &QCheckBox::clicked, this, [this] { guarded("save_companies", [this] { save_companies(); }); });
        company_layout_->addWidget(box, 0, Qt::AlignLeft);
        company_boxes_.emplace_back(name, box);
    }

    // 4. The saved companies that are not open now, in their saved order.
    std::vector<std::string> missing;
    for (const std::string& name : saved) {
        if (std::find(names.begin(), names.end(), name) == names.end()) missing.push_back(name);
    }
    if (!missing.empty()) {
        std::string joined;
        for (const std::string& name : missing) joined += (joined.empty() ? "" : "; ") + name;
        auto* note = wrapped_label(580);
        note->setObjectName("missing_companies");
        note->setText(qs("Not open in Tally now (open them to sync): " + joined));
        set_colour(note, ORANGE);
        company_layout_->addWidget(note, 0, Qt::AlignLeft);
    }

    // 5.
    save_companies(missing);
}

void App::save_companies(const std::optional<std::vector<std::string>>& keep_missing) {
    std::vector<std::string> chosen;
    for (const auto& [name, box] : company_boxes_) {
        if (box->isChecked()) chosen.push_back(name);
    }
    {
        std::lock_guard lock(settings().lock());
        std::vector<std::string> missing;
        if (keep_missing && !keep_missing->empty()) {
            missing = *keep_missing;
        } else {
            for (const std::string& name : settings().companies) {
                bool has_box = std::any_of(company_boxes_.begin(), company_boxes_.end(),
                                           [&](const auto& shown) { return shown.first == name; });
                if (!has_box) missing.push_back(name);
            }
        }
        chosen.insert(chosen.end(), missing.begin(), missing.end());
        std::vector<std::string> old_companies = std::exchange(settings().companies, std::move(chosen));
        save_or_restore([&] { settings().companies = std::move(old_companies); });
    }
    refresh_auto_sync();  // it may have waited for a ticked company
}

void App::add_detail(const std::string& text) {
    QTextDocument* document = details_->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // The pane's text always ends with a line feed, so the document's last block is empty and
    // the lines are the blocks before it.
    cursor.insertText(qs(text) + QLatin1Char('\n'));
    int lines = document->blockCount() - 1;
    if (lines > DETAIL_LINES) {
        QTextCursor oldest(document);
        oldest.movePosition(QTextCursor::Start);
        oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines - DETAIL_LINES);
        oldest.removeSelectedText();
    }
    details_->verticalScrollBar()->setValue(details_->verticalScrollBar()->maximum());
}

// ---------------------------------------------------------------------------
// Actions

void App::check_tally(bool quiet) {
    quiet_check_ = quiet;
    std::optional<int> port = selected_port();
    if (!port) return;
    set_tally_status("checking...", GREY);
    shared_->cancel = false;
    busy(true);
    int chosen = *port;
    in_thread("tally", [chosen, quiet](Shared& shared) -> Event::Value {
        Log log;
        shared.tell(log);
        return shared.actions.tally_companies(chosen, quiet, log, shared.cancel);
    });
}

void App::pair() {
    std::optional<std::string> code = ask_text("Pairing code (like B2HN-W8ZC-5LTF):");
    if (!code) return;
    bool paired = false;
    std::string friend_name;
    {
        std::lock_guard lock(settings().lock());
        paired = settings().paired();
        friend_name = settings().friend_name;
    }
    if (paired && !ask_yes_no("This PC is paired as " + friend_name + ". Replace that pairing?")) return;
    shared_->cancel = false;
    busy(true);
    set_status("Pairing...");
    in_thread("pair", [code = *code](Shared& shared) -> Event::Value {
        Log log;
        shared.tell(log);
        return shared.actions.pair(shared.settings, code, log, shared.cancel);
    });
}

void App::unpair() {
    if (!ask_yes_no("Unpair this PC? You will need a new pairing code to sync again.")) return;
    {
        std::lock_guard lock(settings().lock());
        std::string old_friend = settings().friend_name, old_token = settings().token;
        settings().set_pairing("", "");
        save_or_restore([&] {
            settings().friend_name = old_friend;
            settings().token = old_token;
        });
    }
    refresh_pairing();
}

void App::start_sync(bool automatic) {
    // The automatic sync takes the saved port: the entry may hold a half-typed one.
    if (!automatic && !selected_port()) return;
    bool paired = false;
    std::size_t chosen = 0;
    int hours = 0;
    {
        std::lock_guard lock(settings().lock());
        paired = settings().paired();
        chosen = settings().companies.size();
        hours = settings().auto_sync_hours;
    }
    if (automatic && (!paired || chosen == 0)) return;  // the option's label says what it waits for
    if (!paired) {
        show_box(BoxKind::information, "Pair this PC first: click Pair this PC and enter the code you were sent.");
        return;
    }
    if (chosen == 0) {
        show_box(BoxKind::information, "Click Check Tally and select at least one company.");
        return;
    }
    shared_->cancel = false;
    busy(true);
    progress_->setRange(0, static_cast<int>(chosen));
    progress_->setValue(0);
    set_status("Starting...", "");
    auto_running_ = automatic;
    const std::string started = label_time(clock_.now_local());
    if (automatic) {
        add_detail("--- Automatic sync started " + started + " ---");
        app_log().info("automatic sync (every %d hour%s while Orvane is open)", hours, hours == 1 ? "" : "s");
    } else {
        add_detail("--- Sync started " + started + " ---");
    }

    check_lines_.clear();
    in_thread("sync", [](Shared& shared) -> Event::Value {
        EventQueue& events = shared.events;
        SyncWatch watch;
        watch.progress = [&events](const SyncProgress& progress) {
            events.put(Event{"progress", std::to_string(progress.done), progress});
        };
        watch.line = [&events](const std::string& level, const std::string& text) {
            events.put(Event{"log", level, text});
        };
        watch.checks = [&events](const std::vector<std::string>& lines) { events.put(Event{"checks", "", lines}); };
        return shared.actions.run_sync(shared.settings, app_log(), watch, shared.cancel);
    });
}

void App::stop_sync() {
    if (!worker_running()) return;
    shared_->cancel = true;
    if (work_ == "sync") set_status("Stopping after the current step...");
    stop_button_->setEnabled(false);
}

void App::closeEvent(QCloseEvent* event) {
    if (worker_running()) {
        if (!ask_yes_no("A sync is running. Stop it and close? The data on the server stays as it was.")) {
            event->ignore();
            return;
        }
        shared_->cancel = true;
    }
    event->accept();
}

}  // namespace orvane::app::gui
