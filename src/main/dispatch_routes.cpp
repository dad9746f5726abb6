/*
 * Binds command names to plain function pointers that adapt a module's function to the CommandFn
 * shape. A bound entry takes typed values from Args, or hands the context's raw to the module, and
 * gives back an Answer, passing the result through answer_of where the module's return needs it.
 * The lambdas capture nothing, which is what lets them convert to function pointers. Including the
 * header first gives these constants external linkage; a const at namespace scope would otherwise
 * be private to this source.
 */
#include "main/dispatch_routes.h"

#include "bar/commands.h"
#include "history/history.h"
#include "hotkeys/shortcut.h"
#include "lexicon/lexicon.h"
#include "settings/settings.h"
#include "styles/styles.h"

// Each routed command reads its arguments by index, in the order of its row.

namespace orvel::routes {

// Null is a valid value for a row's handler because run_row tests it before the call. Other code
// that calls through one of these pointers has to make the same test.
const CommandFn hub_info = nullptr;
const CommandFn hub_history = nullptr;
const CommandFn hub_stats = nullptr;
const CommandFn hub_pulse = nullptr;
const CommandFn hub_copy = nullptr;
const CommandFn hub_paste = nullptr;
const CommandFn hub_retry = nullptr;
const CommandFn hub_toast = nullptr;
const CommandFn hub_dismiss = nullptr;
const CommandFn hub_win = nullptr;
const CommandFn open_data_folder = nullptr;
const CommandFn ob_mic = nullptr;
const CommandFn ob_level = nullptr;
const CommandFn ob_state = nullptr;
const CommandFn mac_open_settings = nullptr;
// Without answer_of, the module's return type must itself convert to Answer.
const CommandFn settings_get = [](const CommandContext&, const Args&) -> Answer { return settings::settings_get(); };
// Index and kind must both match the row: here 0 is a Text and 1 is an Any. Nothing checks this at
// compile time; a wrong kind makes std::get throw, and an index past the end makes at() throw.
const CommandFn settings_set = [](const CommandContext&, const Args& a) -> Answer { return answer_of(settings::settings_set(a.text(0), a.any(1))); };
const CommandFn autostart_set = [](const CommandContext&, const Args& a) -> Answer { return answer_of(settings::autostart_set(a.flag(0))); };
const CommandFn history_clear = [](const CommandContext&, const Args&) -> Answer { return answer_of(history::history_clear()); };
const CommandFn cloud_status = [](const CommandContext&, const Args&) -> Answer { return settings::cloud_status(); };
const CommandFn cloud_set_key = [](const CommandContext&, const Args& a) -> Answer { return answer_of(settings::cloud_set_key(a.text(0))); };
const CommandFn shortcut_capture = [](const CommandContext&, const Args& a) -> Answer { return hotkeys::shortcut_capture(a.flag(0)); };
const CommandFn shortcut_poll = [](const CommandContext&, const Args&) -> Answer { return hotkeys::shortcut_poll(); };
// Both values are texts, so swapping the indexes would compile and run, with id and chord
// exchanged.
const CommandFn shortcut_save = [](const CommandContext&, const Args& a) -> Answer { return answer_of(hotkeys::shortcut_save(a.text(0), a.text(1))); };
const CommandFn shortcut_test_feed = [](const CommandContext&, const Args& a) -> Answer { return hotkeys::shortcut_test_feed(a.text(0), a.flag(1)); };
// Four numbers of one kind: only the index order tells x, y, w and h apart.
const CommandFn bar_rect = [](const CommandContext&, const Args& a) -> Answer { return bar::bar_rect(a.number(0), a.number(1), a.number(2), a.number(3)); };
const CommandFn bar_mics = [](const CommandContext&, const Args&) -> Answer { return bar::bar_mics(); };
// The second argument may be missing or null in the call; the module then receives an empty
// optional, not an error.
const CommandFn bar_action = [](const CommandContext&, const Args& a) -> Answer { return bar::bar_action(a.text(0), a.optional_text(1)); };
// From here to style_remove the module works from the context's raw and the Args parameter is
// unnamed, so reordering a row's readers does not change what these lambdas pass on.
const CommandFn lex_get = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::lex_get(c.raw)); };
const CommandFn dict_save = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::dict_save(c.raw)); };
const CommandFn dict_delete = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::dict_delete(c.raw)); };
const CommandFn dict_import = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::dict_import(c.raw)); };
const CommandFn snip_save = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::snip_save(c.raw)); };
const CommandFn snip_delete = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::snip_delete(c.raw)); };
const CommandFn snip_import = [](const CommandContext& c, const Args&) -> Answer { return answer_of(lexicon::snip_import(c.raw)); };
const CommandFn style_get = [](const CommandContext& c, const Args&) -> Answer { return answer_of(styles::style_get(c.raw)); };
const CommandFn style_add = [](const CommandContext& c, const Args&) -> Answer { return answer_of(styles::style_add(c.raw)); };
const CommandFn style_pick = [](const CommandContext& c, const Args&) -> Answer { return answer_of(styles::style_pick(c.raw)); };
const CommandFn style_remove = [](const CommandContext& c, const Args&) -> Answer { return answer_of(styles::style_remove(c.raw)); };
// The remaining entries are null. To bind one, replace nullptr with a lambda of the same shape;
// the declaration in the header stays as it is.
const CommandFn learn_undo = nullptr;
const CommandFn polish_take = nullptr;
const CommandFn polish_run = nullptr;
const CommandFn polish_replace = nullptr;
const CommandFn polish_close = nullptr;
const CommandFn polish_size = nullptr;
const CommandFn account_state = nullptr;
const CommandFn account_open = nullptr;
const CommandFn account_refresh = nullptr;
const CommandFn account_signout = nullptr;
const CommandFn account_export = nullptr;
const CommandFn account_send_code = nullptr;
const CommandFn account_verify = nullptr;
const CommandFn account_delete = nullptr;
const CommandFn account_remove_device = nullptr;
const CommandFn update_state = nullptr;
const CommandFn update_check = nullptr;
const CommandFn update_install = nullptr;
const CommandFn update_toast = nullptr;

}  // namespace orvel::routes
