import { useMemo } from "preact/hooks";

let next = 0;
export function useId(prefix: string): string {
  return useMemo(() => `${prefix}-${++next}`, []);
}
