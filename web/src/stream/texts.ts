export const STREAM_ERROR_TEXTS: Record<string, string> = {
  commandFailed: "Something went wrong. Try again.",
  internal: "Something went wrong. Try again.",
  sourceNotFound: "That game or window isn't open any more. Pick another source.",
  sourceClosed: "The game or window you were sharing closed, so the stream stopped.",
  noHardwareEncoder: "Your graphics card can't encode video, so this PC can't stream.",
  gpuReset: "Your graphics driver restarted. Go live again.",
  audioDevice: "Couldn't capture audio. Check your sound device and try again.",
  mediaFailed: "The stream stopped because of a video problem. Go live again.",
  networkUnavailable: "No network connection. Check your internet and try again.",
  alreadyLive: "You're already live.",
  notLive: "You're not live right now.",
  viewerCapFull: "Your stream is full.",
  unknownViewer: "That viewer already left.",
  unsupported: "That isn't supported on this PC.",
  invalidSettings: "That setting isn't valid. Try again.",
  busy: "Quillmere is busy. Try again in a moment.",
};

export function streamErrorText(error: string | null): string {
  return error !== null && Object.hasOwn(STREAM_ERROR_TEXTS, error) ? STREAM_ERROR_TEXTS[error]! : "";
}

export const QUALITY_PRESETS = [
  { value: "smooth", label: "Smooth", hint: "720p at 60 fps" },
  { value: "sharp", label: "Sharp", hint: "1080p at 60 fps" },
  { value: "max", label: "Max", hint: "1440p at 60 fps" },
] as const;

export const TEXTS = {
  streamStatus: { starting: "Starting your stream…", live: "You're live.", stopping: "Stopping your stream…", offline: "Stream stopped." },
  hintLooking: "Looking for games and screens…",
  hintPickedClosed: "The window you picked closed. Pick another source.",
  hintOpenGame: "Open your game, then it shows up here.",
  switchUnavailable: "You can't switch while live in this version. To share something else, stop and go live again.",
  paused: "Paused. Your friends see a “Be right back” screen and hear nothing. They stay connected.",
  pauseUnavailable: "Pausing isn't available in this version yet.",
  pauseStatusPaused: "Paused. Your friends see “Be right back”.",
  pauseStatusResumed: "You're live again.",
  joinSoundsUnavailable: "Join sounds can't be changed yet in this version.",
  joinSoundsFailed: "Couldn't save that. Try again.",
  tip: "Tip: streaming is costing your game frames, or the game is using the whole graphics card. Cap your game's frame rate a little below what it reaches now (in the game's settings or your graphics driver) for smoother play and a smoother stream.",
  inviteMaking: "Making your invite…",
  inviteHidden: "Invite link hidden until you copy it.",
  inviteRotated: "New invite made. The old link stops working; people already watching stay.",
  inviteCopied:
    "Copied. Paste the link in your Discord chat; friends click it to watch. For your safety it's cleared from the clipboard in 2 minutes.",
  rotateDescription: "Makes a new invite link. The old one stops working; people already watching stay.",
  noGameAudio: "This PC's sound system can't capture only the game's sound.",
} as const;
