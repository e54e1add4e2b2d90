// Texts of the application command errors on the settings, update and removal screens.
import type { AppCommandErrorCode } from "../contract/vocabulary";

export const SETTINGS_ERROR_TEXTS: Record<AppCommandErrorCode, string> = {
  invalidInput: "That value can't be used.",
  notAvailable: "Changing this isn't available in this version yet.",
  busy: "Quillmere is busy right now. Try again in a moment.",
  refusedWhileLive: "Finish your stream first.",
  nameTaken: "That name is already used.",
  full: "There's no room for more.",
  notFound: "That's no longer there.",
  saveFailed: "Couldn't save. Check that the drive isn't full or read-only.",
  expired: "That took too long. Try again.",
  internal: "Something went wrong. Try again.",
};

export function settingsErrorText(code: AppCommandErrorCode): string {
  return SETTINGS_ERROR_TEXTS[code];
}
