import type { AppNotice, EngineState } from "../contract/vocabulary";

export const NOTICE_TEXTS: Record<AppNotice, string> = {
  newIdentity:
    "Quillmere made a new identity on this PC, so friends' apps will see you as someone new. They may need to approve you again.",
  dataFolderInAppData:
    "Your Quillmere data is kept in your home folder (.local/share/Quillmere), because the folder next to the app can't be kept private. This is normal on USB sticks.",
  settingsReset: "Your settings couldn't be read, so they were reset. A copy of the old file was kept.",
  blockListReset:
    "Your block list couldn't be read, so it was reset. People you blocked may be able to ask to join again. A copy of the old file was kept.",
  knownStreamersReset:
    "The list of streamers you've watched couldn't be read, so it was reset. A copy of the old file was kept.",
  blockListFull: "Your block list is full, so the last block wasn't saved. It still applies until you close Quillmere.",
  knownStreamersFull: "Your list of known streamers is full, so this streamer wasn't remembered.",
  saveFailed: "Quillmere couldn't save a change. Check that the drive isn't full or read-only.",
  captureExclusionFailed:
    "The system couldn't hide this window from screen capture, so it may show up if you share your whole screen.",
  startupUnsafeLocation:
    "Start at login was turned off because Quillmere is in a folder other people on this PC can change.",
  linkHandOffUnavailable:
    "Invite links you click can't open in this Quillmere window right now. Copy the invite and paste it in the Watch tab instead.",
  hotkeyUnavailable: "Another app already uses your pause shortcut. Pick a different one in Settings.",
  invalidInviteLink: "That invite link doesn't work. Ask your friend to send a new one.",
};

export const ENGINE_TEXTS: Record<EngineState, string> = {
  starting: "Starting Quillmere…",
  unavailable: "Quillmere couldn't start its network. Restart the app to try again.",
  ready: "",
};

export const RESET_TEXTS = {
  idle: "",
  resetting: "Resetting…",
  failed: "Couldn't reset the relays. Try again.",
  notAvailable: "Resetting relays isn't available in this version yet.",
} as const;

export const WELCOME = {
  label: "What should friends call you?",
  hints: [
    "Your firewall may ask whether Quillmere can use the network. Choose Allow so friends can connect.",
    "Friends you let in connect directly to your PC, so they can see your IP address (normal for peer-to-peer, like many online games). Only invite people you trust.",
  ],
  button: "Continue",
  saving: "Saving…",
  check: {
    empty: "Enter a name.",
    whitespace: "Spaces alone don't count. Enter a name.",
    tooLong: "Use 32 characters or fewer.",
  },
  save: { failed: "Couldn't save your name. Try again.", unusable: "That name can't be used. Try a different one." },
} as const;

export const FINISH_STREAM_FIRST = "Finish your stream first.";
