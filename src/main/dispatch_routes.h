/*
 * Declares one constant function pointer per command name, so a source can refer to a handler
 * without including the headers of the module behind it. The extern declarations give the
 * constants external linkage, and dispatch_routes.cpp defines each of them once. A name added here
 * needs a matching definition there, or its first use fails to link.
 */
#pragma once
// The handler of each named command, one per row of the command table. A
// command whose module is not built yet holds nullptr and answers "not available".

#include "main/dispatch.h"

namespace orvel::routes {

// This and the names down to mac_open_settings are defined as null, so test the pointer before
// calling it directly.
extern const CommandFn hub_info;
extern const CommandFn hub_history;
extern const CommandFn hub_stats;
extern const CommandFn hub_pulse;
extern const CommandFn hub_copy;
extern const CommandFn hub_paste;
extern const CommandFn hub_retry;
extern const CommandFn hub_toast;
extern const CommandFn hub_dismiss;
extern const CommandFn hub_win;
extern const CommandFn open_data_folder;
extern const CommandFn ob_mic;
extern const CommandFn ob_level;
extern const CommandFn ob_state;
extern const CommandFn mac_open_settings;
// From here to style_remove the definitions are lambdas that call into the settings, history,
// hotkeys, bar, lexicon and styles modules.
extern const CommandFn settings_get;
extern const CommandFn settings_set;
extern const CommandFn autostart_set;
extern const CommandFn history_clear;
extern const CommandFn cloud_status;
extern const CommandFn cloud_set_key;
extern const CommandFn shortcut_capture;
extern const CommandFn shortcut_poll;
extern const CommandFn shortcut_save;
extern const CommandFn shortcut_test_feed;
extern const CommandFn bar_rect;
extern const CommandFn bar_mics;
extern const CommandFn bar_action;
extern const CommandFn lex_get;
extern const CommandFn dict_save;
extern const CommandFn dict_delete;
extern const CommandFn dict_import;
extern const CommandFn snip_save;
extern const CommandFn snip_delete;
extern const CommandFn snip_import;
extern const CommandFn style_get;
extern const CommandFn style_add;
extern const CommandFn style_pick;
extern const CommandFn style_remove;
// From here to the end the definitions are null again, with the same need for a test before a
// direct call.
extern const CommandFn learn_undo;
extern const CommandFn polish_take;
extern const CommandFn polish_run;
extern const CommandFn polish_replace;
extern const CommandFn polish_close;
extern const CommandFn polish_size;
extern const CommandFn account_state;
extern const CommandFn account_open;
extern const CommandFn account_refresh;
extern const CommandFn account_signout;
extern const CommandFn account_export;
extern const CommandFn account_send_code;
extern const CommandFn account_verify;
extern const CommandFn account_delete;
extern const CommandFn account_remove_device;
extern const CommandFn update_state;
extern const CommandFn update_check;
extern const CommandFn update_install;
extern const CommandFn update_toast;

}  // namespace orvel::routes
