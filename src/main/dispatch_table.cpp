// The command table: one row per command, in the order of the pages' interface.
// Each row: name, argument readers in reading order, the windows whose pages may
// call it, where it runs, and its handler (see main/dispatch_row.h). A task that
// waits on a slow request (a retry's upload, a rewrite) runs on the pool for
// blocking work, so it holds none of the async workers.

#include "account/commands.h"
#include "bar/commands.h"
#include "history/history.h"
#include "hotkeys/shortcut.h"
#include "hub/hub.h"
#include "learn/learn.h"
#include "lexicon/lexicon.h"
#include "main/dispatch_row.h"
#include "onboarding/onboarding.h"
#include "polish/polish.h"
#include "settings/settings.h"
#include "styles/styles.h"
#include "update/state.h"

namespace orvel {

using namespace rows;

std::span<const CommandRow> command_table() {
  static const std::vector<CommandRow> table = {
      // The hub's own commands.
      row("hub_info", args(), kHub, kNow, route<hub::hub_info>),
      row("hub_history", args(Text{"query"}, Whole{"offset"}), kHub, kNow, route<hub::hub_history>),
      row("hub_stats", args(), kHub, kNow, route<hub::hub_stats>),
      row("hub_pulse", args(), kHub, kNow, route<hub::hub_pulse>),
      row("hub_copy", args(Text{"text"}), kHub, kNow, route<hub::hub_copy>),
      row("hub_paste", args(Text{"text"}), kHub, kNow, route<hub::hub_paste>),
      row("hub_retry", args(Whole{"id"}), kHub, kBlocking, route<hub::hub_retry>),
      row("hub_toast", args(), kHub, kNow, route<learn::take_pending_learned_words>),
      row("hub_dismiss", args(Text{"id"}), kHub, kNow, route<hub::hub_dismiss>),
      row("hub_win", args(Text{"action"}), kHub, kNow, route<hub::hub_win>),
      row("open_data_folder", args(), kHub, kNow, route<hub::open_data_folder>),

      // First-run setup.
      row("ob_mic", args(Flag{"on"}), kHub, kNow, route<onboarding::ob_mic>),
      row("ob_level", args(), kHub, kNow, route<onboarding::ob_level>),
      row("ob_state", args(Text{"state"}, Flag{"first"}), kHub, kNow, route<onboarding::ob_state>),
      row("mac_open_settings", args(Text{"pane"}), kHub, kNow, route<onboarding::mac_open_settings>),

      // Settings, history and the cloud key.
      row("settings_get", args(), kHub | kBar | kPolish, kNow, route<settings::settings_get>),
      row("settings_set", args(Text{"key"}, AnyValue{"value"}), kHub, kNow, route<hotkeys::settings_save>),
      row("autostart_get", args(), kHub, kNow, route<settings::autostart_get>),
      row("autostart_set", args(Flag{"on"}), kHub, kNow, route<settings::autostart_set>),
      row("history_clear", args(), kHub, kNow, route<history::history_clear>),
      row("cloud_status", args(), kHub, kTask, route<account::cloud_status>),
      row("cloud_set_key", args(Text{"key"}), kHub, kTask, route<account::cloud_set_key>),

      // Shortcut capture and the bar.
      row("shortcut_capture", args(Flag{"on"}), kHub, kNow, route<hotkeys::shortcut_capture>),
      row("shortcut_poll", args(), kHub, kNow, route<hotkeys::shortcut_poll>),
      row("shortcut_save", args(Text{"id"}, Text{"chord"}), kHub, kNow, route<hotkeys::shortcut_save>),
      row("shortcut_test_feed", args(Text{"name"}, Flag{"down"}), kHub, kNow, route<hotkeys::shortcut_test_feed>),
      row("desktop_shortcut", args(Flag{"write"}), kHub, kNow, route<hotkeys::desktop_shortcut>),
      row("bar_rect", args(Number{"x"}, Number{"y"}, Number{"w"}, Number{"h"}, OptAny{"menu"}), kBar, kNow,
          route<bar::bar_rect>),
      row("bar_mics", args(), kBar | kHub, kNow, route<bar::bar_mics>),
      row("bar_action", args(Text{"action"}, OptText{"arg"}), kBar, kNow, route<bar::bar_action>),

      // The vocabulary and the writing styles.
      row("lex_get", args(), kHub, kNow, route<lexicon::lex_get>),
      row("dict_save", args(OptText{"oldKind"}, OptText{"oldFrom"}, Text{"from"}, Text{"to"}), kHub, kNow,
          route<lexicon::dict_save>),
      row("dict_delete", args(Text{"kind"}, Text{"from"}), kHub, kNow, route<lexicon::dict_delete>),
      row("dict_import", args(Text{"text"}), kHub, kNow, route<lexicon::dict_import>),
      row("snip_save", args(OptText{"old"}, Text{"cue"}, Text{"text"}), kHub, kNow, route<lexicon::snip_save>),
      row("snip_delete", args(Text{"cue"}), kHub, kNow, route<lexicon::snip_delete>),
      row("snip_import", args(Text{"text"}), kHub, kNow, route<lexicon::snip_import>),
      row("style_get", args(), kHub, kNow, route<styles::style_get>),
      row("style_add", args(Text{"cat"}, Text{"name"}), kHub, kNow, route<styles::style_add>),
      row("style_pick", args(Text{"cat"}, Text{"card"}), kHub, kNow, route<styles::style_pick>),
      row("style_remove", args(Text{"cat"}, Text{"name"}), kHub, kNow, route<styles::style_remove>),
      row("learn_undo", args(Texts{"words"}), kHub, kNow, route<learn::learn_undo>),

      // The polish box.
      row("polish_take", args(), kPolish, kNow, route<polish::polish_take>),
      row("polish_run", args(Text{"instruction"}), kPolish, kBlocking, route<polish::polish_run>),
      row("polish_replace", args(Text{"text"}), kPolish, kNow, route<polish::polish_replace>),
      row("polish_close", args(), kPolish, kNow, route<polish::polish_close>),
      row("polish_size", args(Number{"h"}), kPolish, kNow, route<polish::polish_size>),

      // The account.
      row("account_state", args(), kHub, kNow, route<account::account_state>),
      row("account_open", args(Text{"what"}), kHub, kNow, route<account::account_open>),
      row("account_refresh", args(), kHub, kTask, route<account::account_refresh>),
      row("account_signout", args(), kHub, kTask, route<account::account_signout>),
      row("account_export", args(), kHub, kTask, route<account::account_export>),
      row("account_send_code", args(Text{"email"}, Flag{"resend"}), kHub, kTask, route<account::account_send_code>),
      row("account_verify", args(Text{"email"}, Text{"code"}), kHub, kTask, route<account::account_verify>),
      row("account_delete", args(Text{"email"}), kHub, kTask, route<account::account_delete>),
      row("account_remove_device", args(Text{"id"}), kHub, kTask, route<account::account_remove_device>),

      // Updates.
      row("update_state", args(), kHub, kNow, route<update::update_state>),
      row("update_check", args(), kHub, kNow, route<update::update_check>),
      row("update_install", args(), kHub, kNow, route<update::update_install>),
      row("update_toast", args(), kHub, kNow, route<update::update_toast>),
  };
  return table;
}

}  // namespace orvel
