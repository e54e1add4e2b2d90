// The page's icons on a 20 by 20 grid, drawn at 16 or 20 pixels, always hidden from screen readers.
export type IconName =
  | "pin" | "pinFilled" | "minimize" | "dismiss" | "chevronDown" | "chevronRight" | "checkmark" | "moreHorizontal"
  | "speaker" | "speakerMute" | "warning" | "play" | "stop" | "person" | "people" | "copy" | "arrowClockwise";

const PATHS: Record<IconName, string> = {
  pin: "M7 3h6l-1 5 3 3v1H5v-1l3-3-1-5zm3 9v5",
  pinFilled: "M7 3h6l-1 5 3 3v1H5v-1l3-3-1-5zM10 12v5",
  minimize: "M4 10h12",
  dismiss: "M5 5l10 10M15 5L5 15",
  chevronDown: "M5 8l5 5 5-5",
  chevronRight: "M8 5l5 5-5 5",
  checkmark: "M4 10l4 4 8-8",
  moreHorizontal: "M5 10h.01M10 10h.01M15 10h.01",
  speaker: "M3 8h3l4-3v10l-4-3H3zM13 7a4 4 0 010 6",
  speakerMute: "M3 8h3l4-3v10l-4-3H3zM13 8l4 4m0-4l-4 4",
  warning: "M10 3l8 14H2zM10 8v4m0 3h.01",
  play: "M6 4l10 6-10 6z",
  stop: "M5 5h10v10H5z",
  person: "M10 10a3 3 0 100-6 3 3 0 000 6zm-6 7a6 6 0 0112 0",
  people: "M7 9a3 3 0 100-6 3 3 0 000 6zm-5 7a5 5 0 0110 0m2-7a2.5 2.5 0 100-5m1 12h3a4 4 0 00-4-4",
  copy: "M7 7h9v9H7zM4 13V4h9",
  arrowClockwise: "M16 10a6 6 0 11-2-4.5M16 3v4h-4",
};

export function Icon({ name, size = 16 }: { name: IconName; size?: 16 | 20 }) {
  const filled = name === "pinFilled" || name === "play" || name === "stop";
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 20 20"
      aria-hidden="true"
      focusable="false"
      fill={filled ? "currentColor" : "none"}
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}

export function Spinner({ size = 16 }: { size?: 16 | 20 }) {
  return <span class="icon spinner animate-spin" aria-hidden="true" data-size={size} />;
}
