#include "main/dispatch_routes.h"

// Each routed command reads its arguments by index, in the order of its row.

namespace orvel::routes {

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
const CommandFn settings_get = nullptr;
const CommandFn settings_set = nullptr;
const CommandFn autostart_set = nullptr;
const CommandFn history_clear = nullptr;
const CommandFn cloud_status = nullptr;
const CommandFn cloud_set_key = nullptr;
const CommandFn shortcut_capture = nullptr;
const CommandFn shortcut_poll = nullptr;
const CommandFn shortcut_save = nullptr;
const CommandFn shortcut_test_feed = nullptr;
const CommandFn bar_rect = nullptr;
const CommandFn bar_mics = nullptr;
const CommandFn bar_action = nullptr;
const CommandFn lex_get = nullptr;
const CommandFn dict_save = nullptr;
const CommandFn dict_delete = nullptr;
const CommandFn dict_import = nullptr;
const CommandFn snip_save = nullptr;
const CommandFn snip_delete = nullptr;
const CommandFn snip_import = nullptr;
const CommandFn style_get = nullptr;
const CommandFn style_add = nullptr;
const CommandFn style_pick = nullptr;
const CommandFn style_remove = nullptr;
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
