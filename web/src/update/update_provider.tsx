// The update holder for the whole page: it follows the back end's update events from page start to page end
// and runs the check, the install, the cancel and the manual download. Read it with `useUpdate`.
import { type ComponentChildren, createContext } from "preact";
import { useContext, useEffect, useMemo, useReducer } from "preact/hooks";
import { appCommand, errorCode, listenFor, onAppEvent } from "../contract/contract";
import { type UpdateAction, type UpdateFailure, type UpdateState, actionFromCheck, actionFromEvent, initialUpdateState, updateReducer } from "./update_state";

export interface UpdateHolder {
  state: UpdateState;
  checkUnavailable: boolean;
  check(): void;
  install(): void;
  cancel(): void;
  downloadManually(): void;
  dismiss(): void;
}

const UpdateContext = createContext<UpdateHolder | null>(null);

function rejectionReason(error: unknown): UpdateFailure {
  const code = errorCode(error);
  return code === "busy" || code === "refusedWhileLive" || code === "notAvailable" ? code : "internal";
}

type HolderState = { update: UpdateState; checkUnavailable: boolean };
type HolderAction = UpdateAction | { type: "checkUnavailable" };

function reducer(state: HolderState, action: HolderAction): HolderState {
  if (action.type === "checkUnavailable") return state.checkUnavailable ? state : { ...state, checkUnavailable: true };
  const update = updateReducer(state.update, action);
  return update === state.update ? state : { ...state, update };
}

export function UpdateProvider({ children }: { children: ComponentChildren }) {
  const [state, dispatch] = useReducer(reducer, { update: initialUpdateState(), checkUnavailable: false });
  useEffect(
    () =>
      listenFor(onAppEvent, (event) => {
        const action = actionFromEvent(event);
        if (action) dispatch(action);
      }),
    [],
  );
  const operations = useMemo(
    () => ({
      check() {
        dispatch({ type: "checking" });
        // A notAvailable failure, answered as the check's status (a build without release keys) or as a
        // refusal, keeps "Check for updates" disabled.
        const settle = (action: UpdateAction) => {
          if (action.type === "failed" && action.reason === "notAvailable") dispatch({ type: "checkUnavailable" });
          dispatch(action);
        };
        appCommand({ type: "checkForUpdate" }, "update").then(
          (reply) => settle(actionFromCheck(reply.status)),
          (error) => settle({ type: "failed", reason: rejectionReason(error), fromCheck: true }),
        );
      },
      install() {
        dispatch({ type: "progress", phase: "starting", received: 0, total: 0 });
        appCommand({ type: "installUpdate" }, "done").catch((error) => dispatch({ type: "failed", reason: rejectionReason(error), fromCheck: false }));
      },
      cancel() {
        appCommand({ type: "cancelUpdate" }, "done").catch(() => undefined);
      },
      downloadManually() {
        appCommand({ type: "openReleasePage" }, "done").catch((error) => dispatch({ type: "failed", reason: rejectionReason(error), fromCheck: true }));
      },
      dismiss() {
        dispatch({ type: "dismiss" });
      },
    }),
    [],
  );
  const holder: UpdateHolder = { state: state.update, checkUnavailable: state.checkUnavailable, ...operations };
  return <UpdateContext.Provider value={holder}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): UpdateHolder {
  const holder = useContext(UpdateContext);
  if (!holder) throw new Error("useUpdate needs an UpdateProvider above it");
  return holder;
}
