// The window's actions are the app core's, with their retry waits on the given clock and
// ended by Stop.
#include "orvane_app/actions.h"
#include "orvane_app/gui/actions.h"

namespace orvane::app::gui {

Actions core_actions(Clock& clock) {
    Actions actions;
    actions.tally_companies = [&clock](int port, bool quick, Log& log, CancelFlag& cancel) {
        StopClock waits(clock, cancel);
        TallyCheck check = quick ? QUICK_CHECK : TallyCheck{};
        check.log = &log;
        return app::tally_companies(port, check, waits);
    };
    actions.pair = [&clock](AppSettings& settings, const std::string& code, Log& log, CancelFlag& cancel) {
        StopClock waits(clock, cancel);
        return app::pair(settings, code, log, waits);
    };
    actions.run_sync = [&clock](AppSettings& settings, Log& log, const SyncWatch& watch, CancelFlag& cancel) {
        return app::run_sync(settings, log, watch, cancel, clock);
    };
    return actions;
}

}  // namespace orvane::app::gui
