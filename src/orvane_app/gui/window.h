// The main window: one window for the bookkeeper at the Tally PC. The window thread owns
// every widget and runs every action; slow work (a Tally check, a pairing, a sync) runs on one
// worker thread at a time, which reports only through the event queue drained by poll().
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/platform/clock.h"
#include "orvane/run/status.h"
#include "orvane_app/gui/actions.h"
#include "orvane_app/gui/dialogs.h"
#include "orvane_app/gui/events.h"
#include "orvane_app/settings.h"

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace orvane::app::gui {

inline constexpr int POLL_MS = 200;
inline constexpr int QUIET_CHECK_MS = 300;
inline constexpr int DETAIL_LINES = 500;
inline constexpr std::size_t STATUS_CHARS = 160;

inline constexpr const char* GREY = "#555";
inline constexpr const char* LIGHT_GREY = "#777";
inline constexpr const char* GREEN = "#1a7f37";
inline constexpr const char* ORANGE = "#b35900";
inline constexpr const char* RED = "#b00020";

// Beside the automatic sync option while it is on but cannot start yet.
inline constexpr const char* AUTO_SYNC_NOT_PAIRED = "Automatic sync starts once this PC is paired.";
inline constexpr const char* AUTO_SYNC_NO_COMPANY = "Automatic sync waits for a ticked company (Check Tally).";

// Beside Sync now while the PC is not paired, and its tooltip.
inline constexpr const char* SYNC_HINT = "Pair this PC first (Pair this PC... above, with the code you were sent).";

// The short text of a last-sync status word; a word it does not know is given unchanged.
std::string status_text(const std::string& word);
// The colour of the status line for a sync that ended with this status.
const char* status_colour(RunStatus status);
// "Last sync: 05-Mar-2024 14:07, OK", or "Never synced from this PC.".
std::string last_sync_text(const std::optional<LastSync>& last_sync);
// "05-Mar-2024 14:07".
std::string label_time(const DateTime& at);
// The port read from the entry's text: trimmed, a whole decimal number from 1 to 65535.
std::optional<int> parse_port(const std::string& text);

class App : public QWidget {
public:
    // Loads the settings record from the data folder and sets up the app log; the start-up
    // timers (poll after 200 ms, the quiet Tally check after 300 ms) start here too. `clock`
    // tells the window the time: the automatic sync's plan and the details' time stamps.
    explicit App(Dialogs& dialogs, Actions actions = core_actions(), Clock& clock = system_clock(),
                 QWidget* parent = nullptr);
    ~App() override;

    // Actions bound to the widgets.
    void check_tally(bool quiet = false);
    void pair();
    void unpair();
    // `automatic`: started by the automatic sync, which asks nothing and shows no box (nobody
    // may be at the PC); its outcome is in the status line, the details and the last sync.
    void start_sync(bool automatic = false);
    // The option "Sync automatically every N hours while Orvane is open": saved at once, then
    // planned anew with a minute's grace.
    void set_auto_sync(bool on, int hours);
    // Stop: ends the worker's check, pairing or sync at its next step or retry wait.
    void stop_sync();
    // `keep_missing`: the saved companies not open now; nothing: those without a box.
    void save_companies(const std::optional<std::vector<std::string>>& keep_missing = std::nullopt);

    // Window operations.
    void busy(bool on);
    std::optional<int> selected_port();
    void refresh_pairing();
    void refresh_last_sync();
    // Plans the next automatic sync from the record and what this window has run; `settle`:
    // nothing starts within the next minute.
    void plan_auto_sync(bool settle);
    // The text beside the automatic sync option.
    void refresh_auto_sync();
    void show_companies(const std::vector<std::string>& names);
    void add_detail(const std::string& text);
    void poll();
    void handle(const Event& event);

    // When the next automatic sync is due; nothing while the option is off.
    std::optional<DateTime> auto_sync_due() const { return auto_due_; }

    // Whether the worker of the latest action is still at work.
    bool worker_running() const;
    // Each company shown and whether its box is ticked, in box order.
    std::vector<std::pair<std::string, bool>> company_vars() const;
    // The shared record; take its lock() for anything the worker may write.
    AppSettings& settings();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Shared;

    void build();
    // Runs `work` on a new worker thread and puts (kind, "ok", its value) or (kind, "error",
    // message) when it ends; false when no thread could be started (the error event is put).
    bool in_thread(const std::string& kind, std::function<Event::Value(Shared&)> work);
    // Runs a window action; a failure it did not expect (a settings file that cannot be
    // written, say) is logged and shown, and the window stays usable.
    template <class F>
    void guarded(const char* action, F&& f);
    // Saves the record (its lock held by the caller); on failure runs `restore` and rethrows.
    template <class Restore>
    void save_or_restore(Restore&& restore);
    void set_status(const std::string& text, const char* colour = nullptr);
    void set_tally_status(const std::string& text, const char* colour);
    // The dialogs, counted while they are open: the automatic sync never starts behind a
    // question the user is answering (a pairing code, say).
    void show_box(BoxKind kind, const std::string& text);
    bool ask_yes_no(const std::string& question);
    std::optional<std::string> ask_text(const std::string& prompt);
    // Starts the automatic sync when it is due and the window is idle.
    void auto_sync_if_due();
    // The option's widgets as the record holds it.
    void show_auto_sync_option();

    Dialogs& dialogs_;
    Clock& clock_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
    bool quiet_check_ = false;
    bool busy_ = false;
    // The kind of the latest worker's action ("tally", "pair", "sync").
    std::string work_;
    std::vector<std::pair<std::string, QCheckBox*>> company_boxes_;
    // The check report of the running sync, from its "checks" event.
    std::vector<std::string> check_lines_;
    int dialogs_open_ = 0;
    // The automatic sync: when it is due, nothing before `auto_settled_`, the end of this
    // window's latest sync, whether the running sync is an automatic one, and whether the
    // due time passed while it could not start (not paired, no company).
    std::optional<DateTime> auto_due_;
    DateTime auto_settled_;
    std::optional<DateTime> last_ended_;
    bool auto_running_ = false;
    bool auto_waiting_ = false;

    QLineEdit* port_entry_ = nullptr;
    QPushButton* check_button_ = nullptr;
    QLabel* tally_status_ = nullptr;
    QFrame* company_box_ = nullptr;
    QWidget* company_area_ = nullptr;
    QVBoxLayout* company_layout_ = nullptr;
    QLabel* pairing_label_ = nullptr;
    QPushButton* pair_button_ = nullptr;
    QPushButton* unpair_button_ = nullptr;
    QLabel* server_label_ = nullptr;
    QLabel* sync_hint_ = nullptr;
    QPushButton* sync_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QLabel* last_sync_label_ = nullptr;
    QCheckBox* auto_sync_box_ = nullptr;
    QSpinBox* auto_hours_ = nullptr;
    QLabel* auto_hours_label_ = nullptr;
    QLabel* next_sync_label_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_line_ = nullptr;
    QPlainTextEdit* details_ = nullptr;
    QTimer* poll_timer_ = nullptr;
};

}  // namespace orvane::app::gui
