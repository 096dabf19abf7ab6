// The window's actions are the app core's, with their retry waits on the given clock.
#include "orvane_app/actions.h"
#include "orvane_app/gui/actions.h"

namespace orvane::app::gui {

Actions core_actions(Clock& clock) {
    Actions actions;
    actions.tally_companies = [&clock](int port) { return app::tally_companies(port, 30, clock); };
    actions.pair = [&clock](AppSettings& settings, const std::string& code, Log& log) {
        return app::pair(settings, code, log, clock);
    };
    actions.run_sync = [&clock](AppSettings& settings, Log& log, const SyncWatch& watch, CancelFlag& cancel) {
        return app::run_sync(settings, log, watch, cancel, clock);
    };
    return actions;
}

}  // namespace orvane::app::gui
