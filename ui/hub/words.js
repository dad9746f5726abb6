// The texts that name a desktop's own things, in this platform's words: key
// names, the desktop's Settings, "this computer". Every screen takes them from here.
export const WORDS = {
  keys: { alt: 'Alt', windows: 'Super', ctrl: 'Ctrl', shift: 'Shift ⇧', mouse4: 'Mouse 4', mouse5: 'Mouse 5' },
  historyHere: 'Stays on this computer. We can\'t see it.',
  keepHistoryDesc: 'Your dictations on Home. Only on this computer.',
  historyDialog: 'How long your dictations stay on this computer.',
  clearDialog: 'Deletes every saved dictation on this computer. Your words, snippets and styles stay. This cannot be undone.',
  micFollows: 'Follows the desktop\'s sound settings. Right now: ',
  themeFollows: 'Follows your desktop setting. Right now: ',
  keysHelp: ' Check that your desktop lets Orvel read the keyboard (an X11 session does; some Wayland desktops do not), then come back.',
  keysBlind: 'Orvel can\'t see your keys yet.',
  accountsSoon: 'This computer is set up. Accounts are coming soon.',
  usesKey: 'Not signed in. This computer uses an Orvel key.',
  thisDevice: 'This computer',
  signedOutBox: 'This computer was signed out, so dictation is off. Sign in again to carry on. Your history is still here.',
  deleteKeeps: 'Your account, its devices and its usage are removed from our server. Your history stays on this computer until you uninstall Orvel. Export your data first to keep a copy.',
  barPlace: 'The bar sits at the bottom of your screen.',
  // Where GNOME runs Orvel's hands-free chord as a custom shortcut (Orvel hears no keys there).
  handsFree: {
    title: 'Hands-free from GNOME',
    add: 'GNOME lets Orvel hear no keys here, so hold-to-talk isn\'t available. Add the hands-free shortcut to GNOME\'s keyboard shortcuts.',
    done: 'GNOME\'s keyboard shortcuts start and finish hands-free.',
    stale: 'GNOME\'s shortcut runs another chord or an older Orvel. Update it.',
    // How to give Orvel the keys (read-only), and what that gives away.
    groupTitle: 'Hold-to-talk',
    group: 'Orvel can watch the keyboard itself, read-only, if your user is in the group “input”: run sudo usermod -aG input $USER, then log out and in again. Every program you run can then read every key typed on this computer, passwords too, so only do this if you trust them all.',
    confirmTitle: 'Add a GNOME shortcut?',
    confirm: 'Orvel adds one entry, “Orvel hands-free”, to GNOME\'s custom keyboard shortcuts. Press it to start a hands-free dictation and again to finish. Your other shortcuts stay as they are; you can remove this one in the desktop\'s Settings.',
  },
  // What Orvel needs of this desktop (the core's "mac_perms" ids), with the text
  // for a need that is not met and the label of the button where one can act.
  permsTitle: 'Desktop permissions',
  perms: [
    { id: 'atspi', name: 'Accessibility bus', desc: 'Lets Orvel read the text around the cursor, so your words fit in, and the text you select to polish.', off: 'It is switched off, so some apps keep their text to themselves.', button: 'Turn on' },
    { id: 'microphone', name: 'Microphone', desc: 'Lets Orvel hear you. The desktop\'s sound settings choose which microphone.', off: 'No microphone found. Plug in a mic or headset.', button: 'Sound settings' },
    { id: 'keyboard', name: 'Keyboard', desc: 'Lets Orvel hear the dictation key in other apps and type the text for you. It needs ', off: 'This session does not give Orvel the keys.' },
  ],
  micBlocked: 'The desktop does not let Orvel use the microphone.',
};

// Deployment values: the maker's support address and the sender of the code e-mails.
export const CONTACT = { support: 'help@orvel.example', sender: 'signin@orvel.example' };
