import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import type { BackendApi } from "../src/api/backend";
import { ApiContext } from "../src/api/context";
import { PreviewStore } from "../src/api/preview";

/** A preview store without pauses, with some methods replaced. */
export function fakeApi(overrides: Partial<BackendApi> = {}): BackendApi {
  const store = new PreviewStore({ askMs: 0, reindexMs: 0, progressMs: 0 });
  return Object.assign(store, overrides);
}

export function renderWithApi(ui: ReactElement, api: BackendApi) {
  return render(<ApiContext value={api}>{ui}</ApiContext>);
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
