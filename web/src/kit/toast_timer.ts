// A toast's self-dismissal: a timer that stops while the pointer is over the toast or focus is inside it, and
// runs on with the time that was left when both have gone.
export class PausableTimer {
  private remaining: number;
  private startedAt = 0;
  private handle: ReturnType<typeof setTimeout> | null = null;
  private hovered = false;
  private focused = false;
  private fired = false;

  constructor(
    duration: number,
    private readonly onFire: () => void,
    private readonly now: () => number = Date.now,
  ) {
    this.remaining = duration;
    this.run();
  }

  setHovered(on: boolean): void {
    this.hovered = on;
    this.update();
  }

  setFocused(on: boolean): void {
    this.focused = on;
    this.update();
  }

  cancel(): void {
    this.stop();
    this.fired = true;
  }

  private update(): void {
    if (this.hovered || this.focused) this.stop();
    else this.run();
  }

  private run(): void {
    if (this.handle !== null || this.fired) return;
    this.startedAt = this.now();
    this.handle = setTimeout(() => {
      this.handle = null;
      this.fired = true;
      this.onFire();
    }, Math.max(0, this.remaining));
  }

  private stop(): void {
    if (this.handle === null) return;
    clearTimeout(this.handle);
    this.handle = null;
    this.remaining -= this.now() - this.startedAt;
  }
}

export interface ToastLike {
  id: string;
  sticky?: boolean;
  action?: unknown;
}

export function isSticky(toast: ToastLike): boolean {
  return toast.sticky ?? toast.action !== undefined;
}

// The non-sticky toasts beyond the newest `max` (at least one), oldest first: dismissed at once.
export function overflowToasts(toasts: readonly ToastLike[], max: number): string[] {
  const loose = toasts.filter((toast) => !isSticky(toast));
  const keep = Math.max(1, max);
  return loose.slice(0, Math.max(0, loose.length - keep)).map((toast) => toast.id);
}
